/*
 * Measures how loud a mono signal is frame by frame, derives the sample ranges worth keeping and
 * packs them to the front of a buffer. Sums of squares become levels and run boundaries in
 * boundariesFromFrameSums, and rangesFromBoundaries scales those to samples. BlockLevels gathers
 * the sums hop by hop as pushes arrive and can be queried between pushes. The free
 * activeBoundaries sends a whole buffer through BlockLevels when frames are made of whole hops, so
 * both routes share the same arithmetic, and sums each frame directly otherwise.
 */
#include "audio/SilenceSplitter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace coreml::SilenceSplitter {
namespace {

// Keeps log10 away from zero. In an all-zero signal both the frames and the reference sit at about
// -100 dB, so with the default topDB every frame is active and nothing is removed.
constexpr float powerFloor = 1e-10f;

// Sum of squares in eight interleaved single-precision lanes, so the loop vectorises.
float sumOfSquares(const float* x, int64_t count) {
    constexpr int64_t laneCount = 8;
    float lanes[laneCount] = {};
    int64_t j = 0;
    for (; j + laneCount <= count; j += laneCount) {
        for (int64_t l = 0; l < laneCount; ++l) lanes[l] += x[j + l] * x[j + l];
    }
    // Float sums depend on the order of addition, so the lane layout is part of the result. Of ten
    // samples, 0 to 7 go to their own lanes and 8 and 9 join lane 0.
    for (; j < count; ++j) lanes[0] += x[j] * x[j];
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    return sum;
}

// Largest |sample|.
float peakOf(const float* x, int64_t count) {
    float peak = 0.0f;
    // std::max keeps its first argument when the comparison fails, so a NaN sample leaves the peak
    // as it was.
    for (int64_t j = 0; j < count; ++j) peak = std::max(peak, std::fabs(x[j]));
    return peak;
}

// With the default sizes, 1024 samples give 1024 / 512 + 1 = 3 frames. Empty input still has one
// frame; the clamp covers an odd frameLength, where the numerator can be -1.
int64_t frameCountOf(int64_t sampleCount, int64_t frameLength, int64_t hopLength) {
    const int64_t pad = frameLength / 2;
    return std::max<int64_t>(0, (sampleCount + 2 * pad - frameLength) / hopLength) + 1;
}

// Frame levels from the frames' sums of squares, then the boundaries of the runs of
// frames less than topDB below the loudest.
std::vector<int64_t> boundariesFromFrameSums(std::vector<float>& levels, float topDB, int64_t frameLength) {
    float loudest = 0.0f;
    for (float& level : levels) {
        // The sums are overwritten by RMS levels, so the caller's vector no longer holds energies
        // afterwards.
        level = std::sqrt(level / static_cast<float>(frameLength));
        loudest = std::max(loudest, level);
    }
    const double loudestLevel = loudest;
    const auto reference =
        static_cast<float>(10.0 * std::log10(std::max(static_cast<double>(powerFloor), loudestLevel * loudestLevel)));

    std::vector<int64_t> boundaries;
    bool previous = false;
    const auto frameCount = static_cast<int64_t>(levels.size());
    for (int64_t i = 0; i < frameCount; ++i) {
        const float level = levels[static_cast<size_t>(i)];
        // A NaN level falls back to the floor here, because the floor is the first argument of
        // std::max.
        const float decibels = 10.0f * std::log10(std::max(powerFloor, level * level)) - reference;
        const bool active = decibels > -topDB;
        // Only changes are recorded: flags 0 1 1 0 1 give 1, 3, 4 and then 5 from the closing step
        // below.
        if (active != previous) boundaries.push_back(i);
        previous = active;
    }
    // Closes a run that reaches the last frame, so the boundary count is even and
    // rangesFromBoundaries can read it in pairs.
    if (previous) boundaries.push_back(frameCount);
    return boundaries;
}

std::vector<SampleRange> rangesFromBoundaries(const std::vector<int64_t>& boundaries, int64_t sampleCount,
                                              int64_t hopLength) {
    std::vector<SampleRange> ranges;
    // An infinite level also ends up here: its own frame computes infinity minus infinity, which
    // is NaN and not active, and finite frames fall to minus infinity.
    if (boundaries.empty()) {
        if (sampleCount > 0) ranges.push_back({0, sampleCount});
        return ranges;
    }
    for (size_t pair = 0; pair + 1 < boundaries.size(); pair += 2) {
        // Boundaries 1 and 3 with a hop of 512 and 1200 samples give [512, 1200), the end being
        // clipped from 1536.
        const int64_t start = std::min(hopLength * boundaries[pair], sampleCount);
        const int64_t end = std::min(hopLength * boundaries[pair + 1], sampleCount);
        // The last frame can be centred on the end of the input. With 1024 samples, a run of frame
        // 2 alone would be [1024, 1024) and is dropped.
        if (start < end) ranges.push_back({start, end});
    }
    return ranges;
}

bool framesAreWholeBlocks(int64_t frameLength, int64_t hopLength) {
    // The half-frame padding must be whole hops too: 1536 over 512 passes the first test, but its
    // padding of 768 does not.
    return frameLength % hopLength == 0 && (frameLength / 2) % hopLength == 0;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

BlockLevels::BlockLevels(bool measurePeaks, int64_t frameLength, int64_t hopLength)
    : measurePeaks_(measurePeaks), frameLength_(frameLength), hopLength_(hopLength) {
    // The range checks come first so that the remainder operations never divide by zero.
    if (frameLength < 1 || hopLength < 1 || !framesAreWholeBlocks(frameLength, hopLength)) {
        throw std::invalid_argument("BlockLevels needs frames of whole hops");
    }
    pending_.reserve(static_cast<size_t>(hopLength));
}

void BlockLevels::reserveFor(int64_t sampleCount) {
    const auto blocks = static_cast<size_t>(std::max<int64_t>(0, sampleCount) / hopLength_ + 1);
    sums_.reserve(blocks);
    if (measurePeaks_) peaks_.reserve(blocks);
}

// Between calls pending_ holds less than one hop, which keeps block edges at multiples of
// hopLength_ however the signal is split. With a hop of 512, pushes of 300 and 800 complete one
// block with 212 samples, sum the next in place and leave 76 pending.
void BlockLevels::push(std::span<const float> samples) {
    sampleCount_ += static_cast<int64_t>(samples.size());
    const auto hop = static_cast<size_t>(hopLength_);
    auto addBlock = [&](const float* block) {
        sums_.push_back(sumOfSquares(block, hopLength_));
        if (measurePeaks_) peaks_.push_back(peakOf(block, hopLength_));
    };
    if (!pending_.empty()) {
        const size_t taken = std::min(samples.size(), hop - pending_.size());
        pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(taken));
        samples = samples.subspan(taken);
        // The input is used up at this point. Going on would reach the final assign, which would
        // replace the pending samples with nothing.
        if (pending_.size() < hop) return;
        addBlock(pending_.data());
        pending_.clear();
    }
    // Whole blocks are summed where they lie; only a partial block is copied.
    size_t start = 0;
    for (; start + hop <= samples.size(); start += hop) addBlock(samples.data() + start);
    pending_.assign(samples.begin() + static_cast<std::ptrdiff_t>(start), samples.end());
}

std::vector<int64_t> BlockLevels::activeBoundaries(float topDB) const {
    const int64_t blocksPerFrame = frameLength_ / hopLength_;
    const int64_t padBlocks = frameLength_ / 2 / hopLength_;
    const auto completeCount = static_cast<int64_t>(sums_.size());
    const int64_t blockCount = completeCount + (pending_.empty() ? 0 : 1);
    // The partial block is summed without being stored, so later pushes can still complete it.
    const float pendingSum = sumOfSquares(pending_.data(), static_cast<int64_t>(pending_.size()));
    std::vector<float> sums(static_cast<size_t>(frameCountOf(sampleCount_, frameLength_, hopLength_)), 0.0f);
    for (int64_t i = 0; i < static_cast<int64_t>(sums.size()); ++i) {
        float sum = 0.0f;
        // Frame i covers blocks from i - padBlocks on, limited to those that exist. By default
        // that is i - 2 to i + 1, so frame 0 adds only blocks 0 and 1.
        for (int64_t b = std::max<int64_t>(0, i - padBlocks); b < std::min(blockCount, i - padBlocks + blocksPerFrame);
             ++b) {
            sum += b < completeCount ? sums_[static_cast<size_t>(b)] : pendingSum;
        }
        sums[static_cast<size_t>(i)] = sum;
    }
    return boundariesFromFrameSums(sums, topDB, frameLength_);
}

std::vector<SampleRange> BlockLevels::keptRanges(float topDB) const {
    return rangesFromBoundaries(activeBoundaries(topDB), sampleCount_, hopLength_);
}

float BlockLevels::peakAmplitude(std::span<const SampleRange> ranges) const {
    if (!measurePeaks_) return 0.0f;
    const auto completeCount = static_cast<int64_t>(peaks_.size());
    const float pendingPeak = peakOf(pending_.data(), static_cast<int64_t>(pending_.size()));
    float peak = 0.0f;
    for (const SampleRange& range : ranges) {
        // Blocks count whole, which is why ranges must follow block edges. For [512, 1200) of a
        // 1200-sample signal this visits blocks 1 and 2, the latter being the pending one.
        for (int64_t b = range.startSample / hopLength_; b * hopLength_ < range.endSample; ++b) {
            peak = std::max(peak, b < completeCount ? peaks_[static_cast<size_t>(b)] : pendingPeak);
        }
    }
    return peak;
}

// The pending block is compared by its samples, not its sum, so a sign change there makes the
// signals differ. Peaks and frameLength_ take no part.
bool BlockLevels::sameEnergies(const BlockLevels& other) const {
    // Bit for bit, so that a NaN sample compares equal to itself.
    return sampleCount_ == other.sampleCount_ && hopLength_ == other.hopLength_ && sameBits(sums_, other.sums_) &&
           sameBits(pending_, other.pending_);
}

std::vector<int64_t> activeBoundaries(std::span<const float> samples, float topDB, int64_t frameLength,
                                      int64_t hopLength) {
    if (framesAreWholeBlocks(frameLength, hopLength)) {
        BlockLevels levels(false, frameLength, hopLength);
        levels.push(samples);
        return levels.activeBoundaries(topDB);
    }
    // Frames that are not runs of whole hops: each frame summed on its own, over the
    // input samples [i * hop - pad, i * hop - pad + frameLength) that exist (the padding
    // zeros add nothing).
    const auto sampleCount = static_cast<int64_t>(samples.size());
    const int64_t pad = frameLength / 2;
    std::vector<float> sums(static_cast<size_t>(frameCountOf(sampleCount, frameLength, hopLength)), 0.0f);
    for (int64_t i = 0; i < static_cast<int64_t>(sums.size()); ++i) {
        const int64_t start = std::max<int64_t>(0, i * hopLength - pad);
        const int64_t end = std::min(sampleCount, i * hopLength - pad + frameLength);
        // With empty input the single frame has no samples and keeps its sum of zero.
        if (start < end) sums[static_cast<size_t>(i)] = sumOfSquares(samples.data() + start, end - start);
    }
    return boundariesFromFrameSums(sums, topDB, frameLength);
}

std::vector<SampleRange> keptRanges(std::span<const float> samples, float topDB, int64_t frameLength,
                                    int64_t hopLength) {
    return rangesFromBoundaries(activeBoundaries(samples, topDB, frameLength, hopLength),
                                static_cast<int64_t>(samples.size()), hopLength);
}

// Ranges must ascend, or a move could overwrite samples a later range still needs. [100, 200) and
// [500, 600) land at 0 and 100, leaving 200 samples; an empty list empties the buffer.
void keepRangesInPlace(std::vector<float>& samples, const std::vector<SampleRange>& ranges) {
    int64_t kept = 0;
    for (const SampleRange& range : ranges) {
        // Stretches only move towards the front, so an overlapping move is safe.
        if (kept != range.startSample) {
            std::memmove(samples.data() + kept, samples.data() + range.startSample,
                         static_cast<size_t>(range.endSample - range.startSample) * sizeof(float));
        }
        kept += range.endSample - range.startSample;
    }
    samples.resize(static_cast<size_t>(kept));
}

}  // namespace coreml::SilenceSplitter
