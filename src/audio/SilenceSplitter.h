// SilenceSplitter: drops the quiet stretches of a mono buffer and joins the rest.
//
// Frames of frameLength samples start every hopLength samples over the input with
// frameLength / 2 zeros on each side (frame i is centred on sample i * hopLength).
// A frame is silent when its RMS level is topDB decibels or more below the loudest
// frame's (power floor 1e-10). A run of active frames a .. b-1 keeps input samples
// [a * hopLength, b * hopLength) clipped to the input. With no active frame the input
// comes back unchanged. Levels are 32-bit float, the reference level is computed in
// 64-bit float and rounded to 32-bit.
//
// Stateless; calls on different threads are independent. frameLength and hopLength
// must be >= 1. Memory: one float and one flag per frame besides the result; the
// zero padding is never materialised.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace coreml::SilenceSplitter {

// Samples [startSample, endSample) of a buffer.
struct SampleRange {
    int64_t startSample = 0;
    int64_t endSample = 0;
};

// Frame indices where runs of active frames begin and end: [first0, end0, first1, end1, ...].
std::vector<int64_t> activeBoundaries(std::span<const float> samples, float topDB = 50.0f, int64_t frameLength = 2048,
                                      int64_t hopLength = 512);

// The stretches of `samples` the functions below keep, in order, each non-empty and
// clipped to the input; the whole input when no frame is active. Their lengths sum
// to the length of the joined result.
std::vector<SampleRange> keptRanges(std::span<const float> samples, float topDB = 50.0f, int64_t frameLength = 2048,
                                    int64_t hopLength = 512);

// Moves `ranges` (ordered, non-overlapping, inside the buffer, as keptRanges gives)
// to the front of `samples` end to end and shrinks the buffer to their total length.
void keepRangesInPlace(std::vector<float>& samples, const std::vector<SampleRange>& ranges);

// The non-silent stretches of `samples` joined end to end, as a new buffer.
std::vector<float> concatenateActiveIntervals(std::span<const float> samples, float topDB = 50.0f,
                                              int64_t frameLength = 2048, int64_t hopLength = 512);

// The same result, built inside `samples` (the kept stretches move forward, the buffer
// shrinks); no second buffer of the signal's size is allocated.
void concatenateActiveIntervalsInPlace(std::vector<float>& samples, float topDB = 50.0f, int64_t frameLength = 2048,
                                       int64_t hopLength = 512);

}  // namespace coreml::SilenceSplitter
