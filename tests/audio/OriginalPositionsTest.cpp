// Where stretches of the joined signal lay before silence removal: one walk over the
// kept ranges answers as a fresh lookup per stretch does, never covering a removed gap.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "audio/OriginalPositions.h"

namespace coreml::AudioReader {
namespace {

using Pieces = std::vector<std::pair<int64_t, int64_t>>;

// Pairs of start and exclusive end, which the tests can compare with == against plain lists.
Pieces asPairs(const std::vector<SampleRange>& ranges) {
    Pieces pairs;
    for (const SampleRange& range : ranges) pairs.emplace_back(range.startSample, range.endSample);
    return pairs;
}

TEST(OriginalPositions, MapJoinedPositionsBackWithoutCoveringRemovedGaps) {
    // Kept: original [100, 200) and [500, 550) -> joined [0, 100) and [100, 150).
    const std::vector<SampleRange> kept = {{100, 200}, {500, 550}};
    struct Case {
        const char* name;
        int64_t keptStart, keptEnd;
        Pieces expected;
    };
    // Joined position 100 is original 500, so [90, 110) splits into the last ten samples of the
    // first range and the first ten of the second. In the clamped case 140 maps to 500 + 40 = 540,
    // and the end stops at 550.
    const Case cases[] = {
        {"inside the first range", 10, 20, {{110, 120}}},
        {"the whole first range", 0, 100, {{100, 200}}},
        {"across the gap", 90, 110, {{190, 200}, {500, 510}}},
        {"inside the second range", 100, 150, {{500, 550}}},
        {"end clamped to the joined length", 140, 1000, {{540, 550}}},
        {"empty stretch", 100, 100, {}},
        {"start past the end", 400, 500, {}},
    };
    for (const Case& c : cases) {
        // A new object for each case, so that no answer depends on a stretch asked earlier.
        EXPECT_EQ(asPairs(OriginalPositions(kept).pieces(c.keptStart, c.keptEnd)), c.expected) << c.name;
    }
    const std::vector<SampleRange> none;
    EXPECT_TRUE(OriginalPositions(none).pieces(0, 10).empty());
}

TEST(OriginalPositions, StretchesAskedInOrderMatchSingleLookups) {
    // The ranges hold 37, 1, 5 and 60 samples, 103 in all; the first gap is a single sample wide.
    const std::vector<SampleRange> kept = {{3, 40}, {41, 42}, {90, 95}, {200, 260}};
    // A stretch of 1 never crosses a gap, 7 crosses some midway, 37 ends exactly with the first
    // range and 200 takes in everything at once.
    for (const int64_t stretch : {1, 7, 37, 200}) {
        SCOPED_TRACE(stretch);
        OriginalPositions positions(kept);
        int64_t covered = 0;
        // Runs past the joined length of 103, so the last stretches are cut short or empty and
        // must add nothing to the sum.
        for (int64_t start = 0; start < 110; start += stretch) {
            const Pieces walked = asPairs(positions.pieces(start, start + stretch));
            EXPECT_EQ(walked, asPairs(OriginalPositions(kept).pieces(start, start + stretch))) << start;
            for (const auto& [first, end] : walked) covered += end - first;
        }
        EXPECT_EQ(covered, 37 + 1 + 5 + 60);  // every kept sample once
    }
}

}  // namespace
}  // namespace coreml::AudioReader
