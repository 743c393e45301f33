// AudioFile: an audio file read as 16 kHz mono with its silent stretches removed
// (SilenceSplitter), held whole, or for a long file read in two passes so that its
// memory does not grow with its length; and the bytes such a read holds.
//
// An AudioFile belongs to one thread at a time; different files are independent.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/AudioDecoder.h"
#include "audio/Mono16kDecoding.h"
#include "audio/SilenceSplitter.h"

namespace coreml::AudioReader {

using SilenceSplitter::SampleRange;

// What a read of the file gives: the samples readMono16kSamples returns, with where
// each kept stretch lay before silence removal, so that a position in `samples` can
// be traced back to the file's time.
struct Mono16kAudio {
    std::vector<float> samples;           // exactly readMono16kSamples' result; empty when not held
    std::vector<SampleRange> keptRanges;  // in 16 kHz samples of the signal before silence
                                          // removal, in order; lengths sum to keptSampleCount
    int64_t originalSampleCount = 0;      // 16 kHz samples before silence removal
    // 16 kHz samples the container declares (0 when it declares none or only guesses
    // from the bit rate): a file that holds less was cut off or lost data unnoticed.
    int64_t declaredSampleCount = 0;
    int64_t keptSampleCount = 0;  // samples silence removal kept
    // False for a signal longer than the AudioFile's held-signal limit: `samples` is
    // then empty and AudioFile::streamKept delivers the same samples.
    bool held = true;
    float peakAmplitude = 0;  // largest |sample| kept (full scale = 1), when asked for
};

// Where a read with no held-signal limit is asked for.
inline constexpr int64_t kNoHeldSignalLimit = std::numeric_limits<int64_t>::max();

// Receives the kept samples of a second pass in order, a piece at a time; an exception
// it throws ends the pass and propagates.
using KeptSamplesSink = std::function<void(std::span<const float> samples)>;

// An audio file opened for decoding: the container is read and its first audio stream
// probed once, so that what the decoding will hold is known before it starts.
// Opening throws what AudioDecoder throws for a file that cannot be opened.
//
// A file whose 16 kHz signal is longer than `heldSignalLimitBytes` (4 bytes a sample)
// is read in two passes, so that its memory does not grow with its length: readMono16k
// decodes and resamples it keeping only the block energies silence removal needs (see
// SilenceSplitter::BlockLevels) and answers without samples (held = false); streamKept
// then opens the file again, decodes and resamples it once more and hands the kept
// samples over as they come. Both passes decode the same way, so the samples are
// exactly those of a one-pass read. The container's duration tells beforehand
// (expectsTwoPasses); a file that turns out longer than its container said drops what
// it held once it passes the limit and needs the second pass too.
class AudioFile {
public:
    // Checks the path first (requireAudioFile).
    explicit AudioFile(const std::string& path, int64_t heldSignalLimitBytes = kNoHeldSignalLimit);
    // A file findAudioFile found, opened without looking at its path again.
    explicit AudioFile(const FoundAudioFile& file, int64_t heldSignalLimitBytes = kNoHeldSignalLimit);
    ~AudioFile();
    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    // Whether the container's duration puts the signal beyond the held-signal limit.
    bool expectsTwoPasses() const noexcept;

    // Bytes the read holds at its peak, from the container's duration of the stream: for
    // a signal it holds, the 16 kHz float signal with the reader's reservation slack plus
    // kDecodingOverheadBytes; for one read twice, streamedReadBytes. Without any
    // duration, the file's size times kBytesPerFileByteUnknownDuration stands for the
    // signal. Before readMono16k only; never throws.
    int64_t estimatedDecodedBytes() const noexcept;

    // readMono16kAudio of the opened file (its first pass when the signal is not held);
    // `measurePeak` fills peakAmplitude. May be called once; closes the file.
    Mono16kAudio readMono16k(const DecodeProgress& progress = {}, bool measurePeak = false);

    // The second pass of a file whose readMono16k answered held = false, given that
    // answer: `sink` receives exactly the samples a one-pass read would have returned,
    // keptSampleCount in all. `progress` follows this pass. Same errors as readMono16k;
    // std::runtime_error "audio file changed while it was read" when the path no longer
    // names the file the first pass read, or this decoding differs from the first. May
    // be called once.
    void streamKept(const Mono16kAudio& firstPass, const DecodeProgress& progress, const KeptSamplesSink& sink);

private:
    struct Opened;
    std::unique_ptr<Opened> opened_;
};

// Bytes a two-pass read of `sampleCount` 16 kHz samples holds at its peak besides its
// kept ranges: kDecodingOverheadBytes and the block energies (and peaks) of both passes.
int64_t streamedReadBytes(int64_t sampleCount);

// Bytes the answer of a read holds until its kept samples are used up: its kept ranges
// and either its samples or, for a signal read twice, the second pass's peak
// (streamedReadBytes).
int64_t heldReadBytes(const Mono16kAudio& audio);

// Decoder, packets, down-mix, resampler and batch buffers of one readMono16kSamples call,
// besides the signal. With the classifier's own 2 MB, a 30-minute MP3 is estimated at
// 123 MB; the helper's peak RSS with eight of them in flight grew by about 115 MB each
// (bench/concurrent_memory_bench.py), so the estimate errs on the safe side.
inline constexpr int64_t kDecodingOverheadBytes = int64_t{4} << 20;

}  // namespace coreml::AudioReader
