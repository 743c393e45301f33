// MelSpecD: the mel filter-bank engine. One chunk of 16 kHz mono samples ->
// 1024 frames x 128 bands of normalised log-mel energies by the feature recipe
// (features/FeatureRecipe.h; the Hann window of 400 has divisor 399), written into a
// caller's buffer or the engine's own (MelSpectrogram builds the model's input
// array from it).
//
// Contract:
// - One object takes one signal: construct, optionally setSpectroType,
//   setMelOnly and setMelOutput, then setSignal once. spectroType 1 (the default)
//   computes spectra by the direct double-precision DFT; any other value by a
//   single-precision packed real FFT (the fast path).
// - An object is used by one thread from construction to destruction; any
//   number of objects may work concurrently on different threads.
// - The fixed tables (window, filter bank) are built once per process and shared
//   read-only by every engine; the DFT basis (2 MiB, read by the direct path only) is
//   built on its first use.
// - Per-signal storage is contiguous rather than one allocation per frame:
//   getWindowedSig() is nframes x 512 floats (frame i at i * 512),
//   getSpectro() nframes x 257 doubles (frame i at i * 257), getMelSpectro()
//   1024 x 128 floats (frame t, band m at t * 128 + m; the caller's buffer when
//   setMelOutput gave one, so the model's input is written without a copy). These
//   buffers are recycled through a process-wide list when the engine is destroyed,
//   because first-touch page faults of fresh buffers would dominate the cost of a
//   chunk (about 4.7 MB a set for a 10-second chunk; at most maxSpareBufferSets()
//   sets are kept, one per hardware thread, however many threads build features;
//   signals of more than 2048 frames are not kept). Engines alive at the same time
//   always have buffers of their own. Before setSignal they are null
//   (getMelSpectro: all zeros, or the caller's buffer as it is).
// - The raw mean-removed frames exist only inside setSignal.
// - Pointers returned by accessors stay valid while the engine lives (and the
//   caller's buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "features/FeatureRecipe.h"

namespace coreml {

class MelSpecD {
public:
    MelSpecD();  // spectroType 1; tables ready
    ~MelSpecD();
    MelSpecD(const MelSpecD&) = delete;
    MelSpecD& operator=(const MelSpecD&) = delete;

    // mel(f) = 1127 ln(1 + f / 700); HzToMelF in single precision throughout.
    static double HzToMel(double hz);
    static float HzToMelF(float hz);

    // Frames, spectra and the log-mel matrix of `length` samples at `samples`
    // (borrowed for this call only). Throws std::bad_alloc when the frame
    // buffers cannot be allocated.
    void setSignal(const float* samples, int32_t length);

    // Before setSignal: the log-mel matrix goes into `melOut` (1024 x 128 values,
    // borrowed for the engine's life) instead of the engine's own buffer. Throws
    // std::invalid_argument for another size.
    void setMelOutput(std::span<float> melOut);

    // Logs the engine's NaN lines when the first value of a log-mel matrix is NaN.
    static void logNaN(const float* mel);

    int32_t spectroType() const { return spectroType_; }
    void setSpectroType(int32_t value) { spectroType_ = value; }

    // Before setSignal: keep only the log-mel matrix. The spectra (and, on the FFT
    // path, the windowed frames) are then not stored and their accessors return
    // null: storing them writes 4 MB per 10-second chunk that a caller wanting only
    // the tensor never reads. Off by default.
    void setMelOnly(bool melOnly) { melOnly_ = melOnly; }

    static constexpr int32_t kMaxLength = recipe::kFrames;       // tensor frames
    static constexpr int32_t kWinSize = recipe::kWindowSamples;  // analysis window, samples
    static constexpr int32_t kDftSize = recipe::kDftSize;
    static constexpr int32_t kMelWinSize = recipe::kMelBands;    // bands
    static constexpr int32_t kCoefSize = recipe::kSpectrumBins;  // spectrum bins
    static constexpr int32_t kHopSize = recipe::kHopSamples;     // samples between frames

    int32_t getMaxLength() const { return kMaxLength; }
    int32_t winsize() const { return kWinSize; }
    int32_t getdftsize() const { return kDftSize; }
    int32_t melwinsize() const { return kMelWinSize; }
    int32_t coefsize() const { return kCoefSize; }

    const double* sigwin() const;  // 400 window values
    const float* melwin() const;   // 65536; weight of bin k in band m at m * 257 + k
    const float* getWindowedSig() const;
    int32_t getNumFrames() const { return nframes_; }
    const double* getSpectro() const;
    const float* getMelSpectro() const;

    struct Buffers;  // per-signal storage, recycled through the spare list

    // Buffer sets kept for reuse at most (max(2, hardware threads)), and kept now.
    static size_t maxSpareBufferSets();
    static size_t spareBufferSetCount();

private:
    int64_t siglen_ = 0;
    int32_t nframes_ = 0;
    int32_t spectroType_ = 1;
    bool melOnly_ = false;
    bool keptFrames_ = false;   // set by setSignal
    bool keptSpectra_ = false;  // set by setSignal
    std::unique_ptr<Buffers> buffers_;
    std::span<float> melOutput_;  // the caller's log-mel matrix, if given
};

}  // namespace coreml
