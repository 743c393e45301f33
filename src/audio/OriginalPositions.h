// OriginalPositions: where stretches of a signal whose silence was removed lay in the
// signal before, so that a chunk's samples can be traced back to the file's time.
// An OriginalPositions belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/SilenceSplitter.h"

namespace coreml::AudioReader {

using SilenceSplitter::SampleRange;

// Built on the kept ranges of a read (in samples of the signal before silence removal,
// in order, as SilenceSplitter::keptRanges gives them); `keptRanges` must outlive it.
// Stretches are asked for in order (each keptStart at or after the previous stretch's
// last sample), so the kept ranges are walked once in all.
class OriginalPositions {
public:
    explicit OriginalPositions(const std::vector<SampleRange>& keptRanges);

    // Where samples [keptStart, keptEnd) of the joined signal lay before silence
    // removal: the original ranges they came from, in order, one per kept range they
    // touch, so no removed gap is covered. Indices are clamped to the joined length;
    // an empty stretch gives none.
    std::vector<SampleRange> pieces(int64_t keptStart, int64_t keptEnd);

private:
    int64_t positionOf(int64_t index);  // index not below the previous call's

    const std::vector<SampleRange>& keptRanges_;
    int64_t keptCount_ = 0;
    size_t rangeIndex_ = 0;  // the range holding the last position asked for
    int64_t before_ = 0;     // joined samples in the ranges before rangeIndex_
};

}  // namespace coreml::AudioReader
