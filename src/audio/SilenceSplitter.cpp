#include "audio/SilenceSplitter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace coreml::SilenceSplitter {
namespace {

constexpr float powerFloor = 1e-10f;

// Sum of squares in eight interleaved single-precision lanes, so the loop vectorises.
float sumOfSquares(const float* x, int64_t count) {
    constexpr int64_t laneCount = 8;
    float lanes[laneCount] = {};
    int64_t j = 0;
    for (; j + laneCount <= count; j += laneCount) {
        for (int64_t l = 0; l < laneCount; ++l) lanes[l] += x[j + l] * x[j + l];
    }
    for (; j < count; ++j) lanes[0] += x[j] * x[j];
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    return sum;
}

// Sum of squares of frame i: input samples [i * hop - pad, i * hop - pad + frameLength)
// that exist; the padding zeros add nothing.
std::vector<float> frameSums(std::span<const float> samples, int64_t frameLength, int64_t hopLength,
                             int64_t frameCount) {
    const auto sampleCount = static_cast<int64_t>(samples.size());
    const int64_t pad = frameLength / 2;
    std::vector<float> sums(static_cast<size_t>(frameCount), 0.0f);
    if (frameLength % hopLength == 0 && pad % hopLength == 0) {
        // Frames are whole runs of hop blocks: sum each block once, then add blocks per frame.
        const int64_t blocksPerFrame = frameLength / hopLength;
        const int64_t padBlocks = pad / hopLength;
        const int64_t blockCount = (sampleCount + hopLength - 1) / hopLength;
        std::vector<float> blocks(static_cast<size_t>(blockCount));
        for (int64_t b = 0; b < blockCount; ++b) {
            const int64_t start = b * hopLength;
            blocks[static_cast<size_t>(b)] =
                sumOfSquares(samples.data() + start, std::min(hopLength, sampleCount - start));
        }
        for (int64_t i = 0; i < frameCount; ++i) {
            float sum = 0.0f;
            for (int64_t b = i - padBlocks; b < i - padBlocks + blocksPerFrame; ++b) {
                if (b >= 0 && b < blockCount) sum += blocks[static_cast<size_t>(b)];
            }
            sums[static_cast<size_t>(i)] = sum;
        }
        return sums;
    }
    for (int64_t i = 0; i < frameCount; ++i) {
        const int64_t start = std::max<int64_t>(0, i * hopLength - pad);
        const int64_t end = std::min(sampleCount, i * hopLength - pad + frameLength);
        if (start < end) sums[static_cast<size_t>(i)] = sumOfSquares(samples.data() + start, end - start);
    }
    return sums;
}

}  // namespace

std::vector<int64_t> activeBoundaries(std::span<const float> samples, float topDB, int64_t frameLength,
                                      int64_t hopLength) {
    const auto sampleCount = static_cast<int64_t>(samples.size());
    const int64_t pad = frameLength / 2;
    const int64_t frameCount = std::max<int64_t>(0, (sampleCount + 2 * pad - frameLength) / hopLength) + 1;

    std::vector<float> levels = frameSums(samples, frameLength, hopLength, frameCount);
    float loudest = 0.0f;
    for (float& level : levels) {
        level = std::sqrt(level / static_cast<float>(frameLength));
        loudest = std::max(loudest, level);
    }
    const double loudestLevel = loudest;
    const auto reference =
        static_cast<float>(10.0 * std::log10(std::max(static_cast<double>(powerFloor), loudestLevel * loudestLevel)));

    std::vector<int64_t> boundaries;
    bool previous = false;
    for (int64_t i = 0; i < frameCount; ++i) {
        const float level = levels[static_cast<size_t>(i)];
        const float decibels = 10.0f * std::log10(std::max(powerFloor, level * level)) - reference;
        const bool active = decibels > -topDB;
        if (active != previous) boundaries.push_back(i);
        previous = active;
    }
    if (previous) boundaries.push_back(frameCount);
    return boundaries;
}

std::vector<SampleRange> keptRanges(std::span<const float> samples, float topDB, int64_t frameLength,
                                    int64_t hopLength) {
    const std::vector<int64_t> boundaries = activeBoundaries(samples, topDB, frameLength, hopLength);
    const auto sampleCount = static_cast<int64_t>(samples.size());
    std::vector<SampleRange> ranges;
    if (boundaries.empty()) {
        if (sampleCount > 0) ranges.push_back({0, sampleCount});
        return ranges;
    }
    for (size_t pair = 0; pair + 1 < boundaries.size(); pair += 2) {
        const int64_t start = std::min(hopLength * boundaries[pair], sampleCount);
        const int64_t end = std::min(hopLength * boundaries[pair + 1], sampleCount);
        if (start < end) ranges.push_back({start, end});
    }
    return ranges;
}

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

std::vector<float> concatenateActiveIntervals(std::span<const float> samples, float topDB, int64_t frameLength,
                                              int64_t hopLength) {
    std::vector<float> result;
    for (const SampleRange& range : keptRanges(samples, topDB, frameLength, hopLength)) {
        result.insert(result.end(), samples.begin() + range.startSample, samples.begin() + range.endSample);
    }
    return result;
}

void concatenateActiveIntervalsInPlace(std::vector<float>& samples, float topDB, int64_t frameLength,
                                       int64_t hopLength) {
    keepRangesInPlace(samples, keptRanges(samples, topDB, frameLength, hopLength));
}

}  // namespace coreml::SilenceSplitter
