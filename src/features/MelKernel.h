// MelKernel: the per-frame work of the mel engine (framing, mean removal,
// pre-emphasis, window, power spectrum, mel projection, log, normalisation)
// over a whole signal, with the tables and output buffers passed in.
//
// Two builds of one kernel: 4 frames per step for the baseline (SSE2 on x86-64,
// the compiler's generic vectors elsewhere) and 8 per step with AVX2, chosen at run
// time by cpuHasAvx2 (base/CpuInfo.h). Both perform the same scalar operation
// sequence per frame, so their results are bit-identical.
#pragma once

#include <cstddef>
#include <cstdint>

#include "features/FeatureRecipe.h"

namespace coreml::melkernel {

inline constexpr int kWinSize = recipe::kWindowSamples;
inline constexpr int kHop = recipe::kHopSamples;
inline constexpr int kDftSize = recipe::kDftSize;
inline constexpr int kBins = recipe::kSpectrumBins;
inline constexpr int kBands = recipe::kMelBands;
inline constexpr int kMaxFrames = recipe::kFrames;

// One band's non-zero stretch of the filter bank: bins first .. first+count-1,
// their widened weights at weights[offset ..].
struct Band {
    int32_t first;
    int32_t count;
    int32_t offset;
};

struct Tables {
    const float* sigWinF;     // 400, the window narrowed to float
    const double* dft;        // 512 x 512 DFT basis (direct path)
    const float* melWindows;  // dense bank, weight of bin k in band m at m * 257 + k
    const Band* bands;        // 128
    const double* weights;    // sparse weights, see Band
};

struct Job {
    const float* samples;
    int64_t length;
    int32_t nframes;
    bool direct;         // direct double DFT instead of the packed FFT
    float* windowedSig;  // nframes x 512; null: not kept (packed FFT path only)
    double* spectro;     // nframes x 257; null: not kept
    float* melSpectro;   // 1024 x 128, frames from nframes on left untouched
};

// Scratch that computeFrames needs, 64-byte aligned.
inline constexpr std::size_t kScratchBytes = 128 * 1024;

void computeFrames(const Tables& tables, const Job& job, void* scratch);

// The two builds, for tests that compare them.
void computeFramesSse2(const Tables& tables, const Job& job, void* scratch);
void computeFramesAvx2(const Tables& tables, const Job& job, void* scratch);
bool avx2Available();

// Makes computeFrames use the baseline build even where AVX2 exists (for tests
// and benchmarks; process-wide, safe to call from any thread).
void setBaselineOnly(bool baselineOnly);

}  // namespace coreml::melkernel
