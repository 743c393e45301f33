// The walk over the kept ranges: one index into them carried from stretch to stretch.
#include "audio/OriginalPositions.h"

#include <algorithm>

namespace coreml::AudioReader {

OriginalPositions::OriginalPositions(const std::vector<SampleRange>& keptRanges) : keptRanges_(keptRanges) {
    for (const SampleRange& range : keptRanges) keptCount_ += range.endSample - range.startSample;
}

// The cursor, rangeIndex_ and before_, only moves forward. With kept ranges [100, 200) and [500,
// 600), index 150 skips the first range, sets before_ to 100 and returns 500 + 50 = 550. Asking
// for index 20 after that would still be measured against the second range, hence the ascending
// order.
int64_t OriginalPositions::positionOf(int64_t index) {
    for (; rangeIndex_ < keptRanges_.size(); ++rangeIndex_) {
        const SampleRange& range = keptRanges_[rangeIndex_];
        const int64_t length = range.endSample - range.startSample;
        if (index < before_ + length) return range.startSample + (index - before_);
        before_ += length;
    }
    return keptRanges_.empty() ? 0 : keptRanges_.back().endSample;
}

std::vector<SampleRange> OriginalPositions::pieces(int64_t keptStart, int64_t keptEnd) {
    // The start is clamped first because it is the lower bound for the end, which turns a reversed
    // stretch into an empty one.
    keptStart = std::clamp<int64_t>(keptStart, 0, keptCount_);
    keptEnd = std::clamp<int64_t>(keptEnd, keptStart, keptCount_);
    std::vector<SampleRange> result;
    for (int64_t index = keptStart; index < keptEnd;) {
        // positionOf leaves rangeIndex_ on the kept range holding `index`.
        const int64_t start = positionOf(index);
        // Indexing is in bounds because index is below keptCount_, so positionOf stopped inside a
        // range.
        const SampleRange& holder = keptRanges_[rangeIndex_];
        const int64_t stop = std::min(keptEnd, before_ + (holder.endSample - holder.startSample));
        result.push_back({start, start + (stop - index)});
        index = stop;
    }
    return result;
}

}  // namespace coreml::AudioReader
