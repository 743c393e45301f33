/*
 * Checks which parts of a signal count as silent: frames are judged by their level below the
 * loudest frame, active frames become sample ranges, and those ranges are joined. The whole-buffer
 * functions are tested first against values worked out by hand. BlockLevels, which gathers
 * energies from pieces, must then give the same boundaries and ranges, and also tell whether two
 * signals had the same energies. With the default sizes frame i is centred on sample 512 * i and
 * spans 2048 samples, with zeros beyond the ends of the input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "audio/SilenceSplitter.h"
#include "support/AudioFiles.h"

namespace coreml::SilenceSplitter {
namespace {

using coreml::testing::sine;

// The first vector is taken by value and extended, so the caller's own stays as it was.
std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<float> slice(const std::vector<float>& samples, size_t start, size_t end) {
    return {samples.begin() + static_cast<std::ptrdiff_t>(start), samples.begin() + static_cast<std::ptrdiff_t>(end)};
}

// The non-silent stretches joined end to end, as the reader joins them.
std::vector<float> joined(std::vector<float> samples, float topDB = 50.0f, int64_t frameLength = 2048,
                          int64_t hopLength = 512) {
    // The ranges are worked out before keepRangesInPlace starts moving samples, so they refer to
    // the untouched signal.
    keepRangesInPlace(samples, keptRanges(samples, topDB, frameLength, hopLength));
    return samples;
}

// Boundaries are frame numbers in start and exclusive end pairs; multiplied by the hop and clamped
// to the input length they give the sample ranges behind the expected signal.
struct Case {
    const char* name;
    std::vector<float> input;
    std::vector<int64_t> boundaries;
    std::vector<float> expected;
};

std::vector<Case> edgeCases() {
    std::vector<Case> cases;
    // Even an empty input has one frame, centred on sample 0.
    cases.push_back({"empty", {}, {0, 1}, {}});
    const std::vector<float> zeros(5000, 0.0f);
    // Digital silence has no louder part to fall below, so it is kept whole: frames 0 to 9, since
    // 5000 / 512 is 9 and a rest.
    cases.push_back({"5000 zeros", zeros, {0, 10}, zeros});
    const std::vector<float> shortInput = sine(100, 440.0, 16000, 0.5f);
    cases.push_back({"shorter than a hop", shortInput, {0, 1}, shortInput});
    const std::vector<float> steady = sine(16000, 440.0, 16000, 0.5f);
    // 32 frames would reach sample 16384, so the kept range has to be clamped to the 16000 there
    // are.
    cases.push_back({"steady second", steady, {0, 32}, steady});

    std::vector<float> burst(48000, 0.0f);
    const std::vector<float> tone = sine(16000, 440.0, 16000, 0.5f);
    std::copy(tone.begin(), tone.end(), burst.begin() + 16000);
    // Frame 30 spans 14336 to 16383 and is the first to touch the tone at 16000; frame 64 starts
    // at 31744 and is the last. The kept range is therefore 30 * 512 = 15360 to 65 * 512 = 33280,
    // which leaves a little silence on both sides.
    cases.push_back({"tone between silences", burst, {30, 65}, slice(burst, 15360, 33280)});

    // A factor of 0.001 is 60 dB down, beyond the default 50 dB, so only frames reaching into the
    // loud tone stay. Frame 33 starts at 15872 and is the last of them, hence the cut at 34 * 512
    // = 17408.
    std::vector<float> quieter = sine(16000, 440.0, 16000, 0.5f * 0.001f);
    const std::vector<float> step60 = concat(tone, quieter);
    cases.push_back({"60 dB step", step60, {0, 34}, slice(step60, 0, 17408)});
    // A factor of 0.01 is only 40 dB down, within the limit, so all 63 frames stay active.
    quieter = sine(16000, 440.0, 16000, 0.5f * 0.01f);
    const std::vector<float> step40 = concat(tone, quieter);
    cases.push_back({"40 dB step", step40, {0, 63}, step40});
    return cases;
}

TEST(SilenceSplitterTest, EdgeCases) {
    for (const Case& c : edgeCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(activeBoundaries(c.input), c.boundaries);
        EXPECT_EQ(joined(c.input), c.expected);
    }
}

// A gain on the whole input does not move the cut points.
TEST(SilenceSplitterTest, ScaleInvariant) {
    std::vector<float> input(48000, 0.0f);
    const std::vector<float> tone = sine(20000, 1000.0, 16000, 0.5f);
    std::copy(tone.begin(), tone.end(), input.begin() + 9000);
    const std::vector<int64_t> reference = activeBoundaries(input);
    // Gains of 0.25 and 2 scale these floats exactly, while 0.01 also brings in rounding.
    for (float gain : {0.01f, 0.25f, 2.0f}) {
        std::vector<float> scaled = input;
        for (float& sample : scaled) sample *= gain;
        EXPECT_EQ(activeBoundaries(scaled), reference) << gain;
    }
}

// Loud samples 1 and quiet samples 1/8 make frame powers 1 and exactly 1/64, so a
// fully quiet frame lies exactly D = 10 * log10f(1/64) decibels below the loudest.
TEST(SilenceSplitterTest, ExactlyTopDBBelowIsSilent) {
    // 40 hops of samples make 41 frames, 0 to 40. The loud part ends at 2048, so frame 5, starting
    // at 1536, is the last to touch it.
    std::vector<float> input(512 * 40, 0.125f);
    std::fill(input.begin(), input.begin() + 2048, 1.0f);
    volatile float quietPower = 1.0f / 64.0f;  // keeps the logarithm out of constant folding
    const float decibelsBelow = -(10.0f * std::log10(quietPower));
    // Frames 6..38 hold only quiet samples; 39 and 40 reach into the zero padding.
    EXPECT_EQ(activeBoundaries(input, decibelsBelow), (std::vector<int64_t>{0, 6}));
    // A thousandth of a decibel more lets frames 6 to 38 in, which shows that the comparison is
    // strict at the limit. Frame 39 is a quarter padding and so over 1 dB quieter, and still
    // silent.
    EXPECT_EQ(activeBoundaries(input, decibelsBelow + 0.001f), (std::vector<int64_t>{0, 39}));
}

TEST(SilenceSplitterTest, NoActiveFrameReturnsInput) {
    const std::vector<float> input = sine(8000, 300.0, 16000, 0.3f);
    // At 0 dB no frame lies above the limit, not even the loudest. The boundaries come back empty,
    // and the signal is then kept whole rather than dropped.
    EXPECT_TRUE(activeBoundaries(input, 0.0f).empty());
    EXPECT_EQ(joined(input, 0.0f), input);
    EXPECT_EQ(joined({}, -5.0f), std::vector<float>{});
}

// Frame and hop sizes that do not divide into each other take the per-frame path.
TEST(SilenceSplitterTest, OtherFrameSizes) {
    // A fixed seed, so that repeated runs see the same noise.
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> input(20000, 0.0f);
    for (size_t n = 4000; n < 11000; ++n) input[n] = uniform(generator);
    // frameLength 1000, hop 300: frames centred on 300 i, loud samples 4000..10999.
    const std::vector<int64_t> boundaries = activeBoundaries(input, 50.0f, 1000, 300);
    ASSERT_EQ(boundaries.size(), 2u);
    EXPECT_EQ(boundaries[0], 12);  // frame 12 spans 3100..4099
    EXPECT_EQ(boundaries[1], 39);  // frame 38 spans 10900..11899
    // Frames turn into samples with the hop given: 12 * 300 = 3600 and 39 * 300 = 11700.
    EXPECT_EQ(joined(input, 50.0f, 1000, 300), slice(input, 3600, 11700));
    // An odd frame length on an empty input reads nothing beyond it.
    EXPECT_EQ(activeBoundaries({}, 50.0f, 5, 2), (std::vector<int64_t>{0, 1}));
}

// Energies gathered piece by piece give the whole-buffer boundaries and kept ranges for
// every piece size (blocks straddling pieces included), and the kept samples' peak.
TEST(SilenceSplitterTest, BlockLevelsInPiecesMatchTheWholeBuffer) {
    std::vector<Case> cases = edgeCases();
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> bursts(40000, 0.0f);
    for (size_t n = 3000; n < 9000; ++n) bursts[n] = uniform(generator);
    for (size_t n = 20011; n < 20500; ++n) bursts[n] = 0.01f * uniform(generator);
    for (size_t n = 31000; n < 39999; ++n) bursts[n] = 0.7f * uniform(generator);
    // Noise has no boundaries worked out by hand, so the whole-buffer functions supply the
    // expected values here.
    cases.push_back({"noise bursts", bursts, activeBoundaries(bursts), joined(bursts)});
    for (const Case& c : cases) {
        // 511, 512 and 513 lie around the hop, so piece edges fall just before, on and just after
        // the block edges; 4097 spans several blocks at once.
        for (const size_t pieceSize : {size_t{1}, size_t{100}, size_t{511}, size_t{512}, size_t{513}, size_t{4097}}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << pieceSize);
            // The flag asks for peaks to be measured as well, which peakAmplitude needs.
            BlockLevels levels(true);
            const std::span<const float> input(c.input);
            for (size_t start = 0; start < input.size(); start += pieceSize) {
                levels.push(input.subspan(start, std::min(pieceSize, input.size() - start)));
            }
            EXPECT_EQ(levels.sampleCount(), static_cast<int64_t>(c.input.size()));
            EXPECT_EQ(levels.activeBoundaries(), c.boundaries);
            const std::vector<SampleRange> ranges = levels.keptRanges();
            std::vector<float> kept;
            // BlockLevels returns only positions, so the samples are taken from the original
            // input.
            for (const SampleRange& range : ranges) {
                kept.insert(kept.end(), c.input.begin() + range.startSample, c.input.begin() + range.endSample);
            }
            EXPECT_EQ(kept, c.expected);
            float peak = 0.0f;
            for (float sample : c.expected) peak = std::max(peak, std::fabs(sample));
            EXPECT_EQ(levels.peakAmplitude(ranges), peak);

            // This one is fed in a single push and without peaks; the energies must be equal all
            // the same.
            BlockLevels whole;
            whole.push(c.input);
            EXPECT_TRUE(levels.sameEnergies(whole));
        }
    }
}

TEST(SilenceSplitterTest, BlockLevelsTellAnyChangeOfTheSignal) {
    const std::vector<float> input = sine(5000, 440.0, 16000, 0.5f);
    BlockLevels reference;
    reference.push(input);
    struct Case {
        const char* name;
        std::vector<float> signal;
        bool same;
    };
    std::vector<float> changed = input;
    // Flipping the sign alone would leave the sample's square, and with it the energy, as it was;
    // the added 0.125 makes the energy differ.
    changed[1234] = -changed[1234] + 0.125f;
    std::vector<float> withNaN = input;
    withNaN[10] = std::nanf("");
    const Case cases[] = {
        {"the same samples", input, true},
        {"one sample changed", changed, false},
        {"one sample shorter", std::vector<float>(input.begin(), input.end() - 1), false},
        {"one sample longer", concat(input, {0.0f}), false},
    };
    // The longer signal adds only a zero, which brings no energy and no new block, as 5000 and
    // 5001 samples both end in the tenth. The sample count has to give it away.
    for (const Case& c : cases) {
        BlockLevels other;
        other.push(c.signal);
        EXPECT_EQ(other.sameEnergies(reference), c.same) << c.name;
    }
    // A NaN sample is the same NaN the second time.
    BlockLevels nanOnce, nanTwice;
    // NaN is unequal to itself, so comparing energies with a plain == would report a change in an
    // unchanged signal.
    nanOnce.push(withNaN);
    nanTwice.push(withNaN);
    EXPECT_TRUE(nanOnce.sameEnergies(nanTwice));
    EXPECT_EQ(BlockLevels().peakAmplitude(std::vector<SampleRange>{{0, 100}}), 0.0f);  // no peaks measured
    // A frame of 1000 is no multiple of a hop of 300, so it cannot be summed from whole blocks;
    // the whole-buffer functions do accept such sizes.
    EXPECT_THROW(BlockLevels(false, 1000, 300), std::invalid_argument);
}

}  // namespace
}  // namespace coreml::SilenceSplitter
