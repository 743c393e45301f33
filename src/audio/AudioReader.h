// AudioReader: any audio file FFmpeg can decode becomes 16 kHz mono float samples
// with the silent stretches removed; and the fixed-length chunker.
//
// Stateless; calls on different threads are independent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/SilenceSplitter.h"

namespace coreml::AudioReader {

using SilenceSplitter::SampleRange;

// Decodes the first audio stream, averages the channels per frame (float sum of
// channels 0..C-1, divided by C), resamples to 16 000 Hz and removes silence
// (topDB 50, frameLength 2048, hopLength 512). Throws HelperError::invalidRequest
// for the four content errors, std::runtime_error (decoder's words) when the file
// cannot be opened or decoded.
std::vector<float> readMono16kSamples(const std::string& path);

// What readMono16kSamples reads, with where each kept stretch lay before silence
// removal, so that a position in `samples` can be traced back to the file's time.
struct Mono16kAudio {
    std::vector<float> samples;            // exactly readMono16kSamples' result
    std::vector<SampleRange> keptRanges;   // in 16 kHz samples of the signal before silence
                                           // removal, in order; lengths sum to samples.size()
    int64_t originalSampleCount = 0;       // 16 kHz samples before silence removal
};

// The same decoding, resampling and silence removal as readMono16kSamples, same errors.
Mono16kAudio readMono16kAudio(const std::string& path);

// Where samples [keptStart, keptEnd) of the joined signal lay before silence removal:
// from the original position of sample keptStart to one past that of sample
// keptEnd - 1, so a stretch that spans a removed gap covers the gap too. Indices are
// clamped to the joined length; an empty stretch gives an empty range at keptStart's
// position (the end of the last kept range when keptStart is past the end, 0 when
// nothing was kept).
SampleRange originalRange(const std::vector<SampleRange>& keptRanges, int64_t keptStart, int64_t keptEnd);

// The source rate the reader accepts: `sampleRate` rounded to the nearest integer,
// halves away from zero, when that is positive and lies strictly less than 0.5 away;
// otherwise 0 (refused). 44100.4 -> 44100; 44100.5, 0.5, 0 and NaN -> 0.
int64_t wholeSampleRate(double sampleRate);

// Consecutive chunks of sampleRate * seconds samples, the last filled up with
// zeros; an empty input gives one all-zero chunk; a length <= 0 gives none.
std::vector<std::vector<float>> chunk(std::span<const float> samples, int64_t sampleRate,
                                      int64_t seconds);

// The same chunks without copying the signal: full chunks are views into
// `samples`, only the zero-filled last chunk owns a buffer. `samples` must
// outlive the list.
class ChunkList {
public:
    ChunkList(std::span<const float> samples, int64_t sampleRate, int64_t seconds);
    size_t size() const noexcept { return count_; }
    std::span<const float> operator[](size_t index) const;

private:
    std::span<const float> samples_;
    int64_t chunkLength_ = 0;
    size_t count_ = 0;
    std::vector<float> paddedTail_;
};

}  // namespace coreml::AudioReader
