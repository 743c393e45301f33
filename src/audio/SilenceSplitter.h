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
// The functions are stateless; calls on different threads are independent.
// frameLength and hopLength must be >= 1. Memory: one float and one flag per frame
// besides the result; the zero padding is never materialised. BlockLevels gives the
// same answers for a signal that arrives piece by piece and is never held whole.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace coreml::SilenceSplitter {

// The defaults: frames of 2048 samples every 512, silent 50 dB below the loudest.
inline constexpr float kDefaultTopDB = 50.0f;
inline constexpr int64_t kDefaultFrameLength = 2048;
inline constexpr int64_t kDefaultHopLength = 512;

// Samples [startSample, endSample) of a buffer.
struct SampleRange {
    int64_t startSample = 0;
    int64_t endSample = 0;
};

// The energy of a signal that arrives piece by piece, kept per hop: the sum of squares
// of each hopLength-sample block (the last one may be shorter) and, when asked, its
// largest |sample|. Blocks are summed exactly as the whole-buffer functions sum them,
// so the boundaries and kept ranges below equal theirs for the whole signal, bit for
// bit. Needs frameLength and frameLength / 2 to be multiples of hopLength (the
// defaults are); throws std::invalid_argument otherwise. Memory: one float per block
// (two with peaks) and one block of pending samples. One thread at a time.
class BlockLevels {
public:
    explicit BlockLevels(bool measurePeaks = false, int64_t frameLength = kDefaultFrameLength,
                         int64_t hopLength = kDefaultHopLength);

    // Adds the next samples of the signal.
    void push(std::span<const float> samples);
    // Reserves room for the blocks of `sampleCount` samples (an estimate; never required).
    void reserveFor(int64_t sampleCount);

    int64_t sampleCount() const noexcept { return sampleCount_; }
    // activeBoundaries of the signal pushed so far.
    std::vector<int64_t> activeBoundaries(float topDB = kDefaultTopDB) const;
    // keptRanges of the signal pushed so far.
    std::vector<SampleRange> keptRanges(float topDB = kDefaultTopDB) const;
    // The largest |sample| inside `ranges`, which must start and end on block edges
    // or the signal's end (as keptRanges gives them); 0 without peaks.
    float peakAmplitude(std::span<const SampleRange> ranges) const;
    // True when both signals have the same length and the same sum of squares in every block.
    bool sameEnergies(const BlockLevels& other) const;

private:
    std::vector<float> blockSums() const;  // every block, the pending partial one included

    bool measurePeaks_;
    int64_t frameLength_;
    int64_t hopLength_;
    int64_t sampleCount_ = 0;
    std::vector<float> sums_;   // complete blocks
    std::vector<float> peaks_;  // complete blocks, with peaks only
    std::vector<float> pending_;
};

// Frame indices where runs of active frames begin and end: [first0, end0, first1, end1, ...].
std::vector<int64_t> activeBoundaries(std::span<const float> samples, float topDB = kDefaultTopDB,
                                      int64_t frameLength = kDefaultFrameLength, int64_t hopLength = kDefaultHopLength);

// The stretches of `samples` silence removal keeps, in order, each non-empty and
// clipped to the input; the whole input when no frame is active. Their lengths sum
// to the length of the joined result (keepRangesInPlace).
std::vector<SampleRange> keptRanges(std::span<const float> samples, float topDB = kDefaultTopDB,
                                    int64_t frameLength = kDefaultFrameLength, int64_t hopLength = kDefaultHopLength);

// Moves `ranges` (ordered, non-overlapping, inside the buffer, as keptRanges gives)
// to the front of `samples` end to end and shrinks the buffer to their total length.
void keepRangesInPlace(std::vector<float>& samples, const std::vector<SampleRange>& ranges);

}  // namespace coreml::SilenceSplitter
