/*
 * Checks sample rate conversion with a windowed sinc filter. makePlan reduces the two rates to
 * their smallest ratio and sizes the filter, makeKernels tabulates one row of taps per output
 * phase, and resample applies them to a whole signal. The results are held against hand-computed
 * tables, values from torchaudio, and a slow formula written out in referenceTap and
 * referenceOutput. Stream takes the signal in blocks and is compared with resample, so its
 * correctness rests on the tests of the one-shot path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "audio/SincResampler.h"

namespace coreml::SincResampler {
namespace {

std::vector<float> randomSignal(size_t count, unsigned seed) {
    // A fixed seed gives the same signal on each run, so a failure can be reproduced.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> samples(count);
    for (float& sample : samples) sample = uniform(generator);
    return samples;
}

// The untrimmed formula, written out independently: tap j of phase i over the whole
// kernel length, the clamped tails included.
float referenceTap(const Plan& plan, int64_t phase, int64_t tap) {
    const float pi = std::numbers::pi_v<float>;
    const auto base = static_cast<float>(plan.baseFrequency);
    // The scale holds the gain near 1 by making the taps of a row sum to about 1. For 48000 to
    // 16000 Hz it is 0.99 / 3 = 0.33.
    const auto scale = static_cast<float>(plan.baseFrequency / static_cast<double>(plan.originalFrequency));
    const float t0 = static_cast<float>(-phase) / static_cast<float>(plan.targetFrequency);
    // Distance between the input sample under this tap and the output of this phase, counted in
    // zero crossings of the sinc. Tap plan.width lies at distance 0 for phase 0.
    float t = (t0 + static_cast<float>(tap - plan.width) / static_cast<float>(plan.originalFrequency)) * base;
    // The window reaches zero at a distance of 6, so clamping there turns taps further out into
    // practically nothing. In float the cosine is not exactly 0, which leaves tails around 1e-24.
    t = std::min(6.0f, std::max(-6.0f, t));
    const float c = std::cos(((t * pi) / 6.0f) / 2.0f);
    const float x = t * pi;
    // At the centre sin(x) / x would be 0 / 0, so its limit of 1 is used.
    const float sinc = x == 0.0f ? 1.0f : std::sin(x) / x;
    return sinc * ((c * c) * scale);
}

// Output q by the straightforward formula: the full kernel row against the zero-padded
// input (accumulated in double so the comparison measures only the resampler's error).
double referenceOutput(std::span<const float> input, const Plan& plan, int64_t q) {
    // Each block of originalFrequency inputs yields targetFrequency outputs, one per phase. At
    // 48000 to 16000 Hz the ratio is 3 to 1, so output 2 is block 2, phase 0, and its 41 taps
    // cover inputs 6 - 19 = -13 to 27.
    const int64_t block = q / plan.targetFrequency;
    const int64_t phase = q % plan.targetFrequency;
    double sum = 0.0;
    for (int64_t tap = 0; tap < plan.kernelLength; ++tap) {
        const int64_t index = block * plan.originalFrequency + tap - plan.width;
        // Samples before the start and after the end count as zeros, so skipping them leaves the
        // sum unchanged.
        if (index < 0 || index >= static_cast<int64_t>(input.size())) continue;
        sum += static_cast<double>(referenceTap(plan, phase, tap)) * input[static_cast<size_t>(index)];
    }
    return sum;
}

TEST(SincResamplerTest, PlanMatchesTableOfCommonRates) {
    struct Row {
        int64_t rate, originalFrequency, targetFrequency, minFrequency, width, kernelLength;
    };
    // The width is 6 * originalFrequency / baseFrequency rounded up, and the kernel length is
    // twice the width plus originalFrequency. For 44100 Hz: 6 * 441 / 158.4 = 16.7 gives 17, and 2
    // * 17 + 441 = 475.
    const Row rows[] = {
        {8000, 1, 2, 1, 7, 15},   {11025, 441, 640, 441, 7, 455}, {22050, 441, 320, 320, 9, 459},
        {24000, 3, 2, 2, 10, 23}, {32000, 2, 1, 1, 13, 28},       {44100, 441, 160, 160, 17, 475},
        {48000, 3, 1, 1, 19, 41}, {96000, 6, 1, 1, 37, 80},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        const Plan plan = makePlan(row.rate, 16000);
        EXPECT_EQ(plan.originalFrequency, row.originalFrequency);
        EXPECT_EQ(plan.targetFrequency, row.targetFrequency);
        // The base frequency follows the lower of the two reduced rates, so the filter passes only
        // what both rates can carry. Exact equality holds because both sides are the same product
        // in double.
        EXPECT_EQ(plan.baseFrequency, 0.99 * static_cast<double>(row.minFrequency));
        EXPECT_EQ(plan.width, row.width);
        EXPECT_EQ(plan.kernelLength, row.kernelLength);
    }
    EXPECT_EQ(greatestCommonDivisor(44100, 16000), 100);
    EXPECT_EQ(greatestCommonDivisor(7, 0), 7);
    EXPECT_EQ(greatestCommonDivisor(44101, 16000), 1);
}

TEST(SincResamplerTest, OutputCounts) {
    struct Row {
        int64_t rate, inputCount, outputCount;
    };
    // The count is inputCount * targetFrequency / originalFrequency rounded up. 100 samples at
    // 44100 Hz give 100 * 160 / 441 = 36.3, so 37 outputs.
    const Row rows[] = {
        {44100, 1, 1}, {44100, 2, 1},     {44100, 3, 2}, {44100, 100, 37},      {44100, 44100, 16000},
        {48000, 1, 1}, {48000, 2, 1},     {48000, 3, 1}, {48000, 4, 2},         {48000, 48001, 16001},
        {8000, 1, 2},  {8000, 777, 1554}, {1, 3, 48000}, {44101, 44101, 16000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.rate << " Hz, " << row.inputCount << " samples");
        const std::vector<float> input(static_cast<size_t>(row.inputCount), 0.25f);
        EXPECT_EQ(outputCount(makePlan(row.rate, 16000), row.inputCount), row.outputCount);
        EXPECT_EQ(resample(input, row.rate, 16000).size(), static_cast<size_t>(row.outputCount));
    }
}

TEST(SincResamplerTest, EqualRatesAndEmptyInput) {
    const std::vector<float> input = randomSignal(1000, 1);
    // Equal rates must return the samples bit for bit; a pass through the filter, with its cutoff
    // factor of 0.99, would alter them.
    EXPECT_EQ(resample(input, 16000, 16000), input);
    EXPECT_TRUE(resample({}, 16000, 16000).empty());
    EXPECT_TRUE(resample({}, 44100, 16000).empty());
}

TEST(SincResamplerTest, SingleSampleGivesCentreTap) {
    const std::vector<float> one{1.0f};
    const std::vector<float> output = resample(one, 48000, 16000);
    ASSERT_EQ(output.size(), 1u);
    // Output 0 is centred on input 0 and its other taps meet only padding, so the result is the
    // centre tap, 0.99 / 3 = 0.33.
    EXPECT_NEAR(output[0], 0.33f, 1e-7f);
}

// Values from torchaudio 0.13:
//   k, w = torchaudio.functional.functional._get_sinc_resample_kernel(
//       48000, 16000, 16000, 6, 0.99, "sinc_interpolation", None, dtype=torch.float32)
//   k[0, 0, :]   (and the same call with 44100, 16000, 100 for k[1, 0, j])
TEST(SincResamplerTest, KernelsMatchTorchaudio) {
    const float torchRow[41] = {
        1.59557077e-24f,  -8.17534328e-07f, -0.000183016979f, -0.000538223714f, 0.000244591618f, 0.00264129951f,
        0.00362526113f,   -0.00086147018f,  -0.00897745974f,  -0.0108616734f,   0.00169034069f,  0.0213740002f,
        0.0254518967f,    -0.00251340843f,  -0.0467810147f,   -0.0594799407f,   0.00311386609f,  0.135345891f,
        0.271942765f,     0.330000013f,     0.271942765f,     0.135345891f,     0.00311386609f,  -0.0594799407f,
        -0.0467810147f,   -0.00251340843f,  0.0254518967f,    0.0213740002f,    0.00169034069f,  -0.0108616734f,
        -0.00897745974f,  -0.00086147018f,  0.00362526113f,   0.00264129951f,   0.000244591618f, -0.000538223714f,
        -0.000183016979f, -8.17534328e-07f, 1.59557077e-24f,  1.59557077e-24f,  1.59557077e-24f};
    const Plan plan48 = makePlan(48000, 16000);
    const std::vector<float> kernel48 = makeKernels(plan48.originalFrequency, plan48.targetFrequency,
                                                    plan48.baseFrequency, plan48.width, plan48.kernelLength);
    // The reduced target frequency is 1, so the table is a single row of 41 taps with its centre
    // at tap 19.
    ASSERT_EQ(kernel48.size(), 41u);
    for (size_t j = 0; j < 41; ++j) EXPECT_NEAR(kernel48[j], torchRow[j], 1e-7f) << "tap " << j;

    const Plan plan441 = makePlan(44100, 16000);
    const std::vector<float> kernel441 = makeKernels(plan441.originalFrequency, plan441.targetFrequency,
                                                     plan441.baseFrequency, plan441.width, plan441.kernelLength);
    ASSERT_EQ(kernel441.size(), 160u * 475u);
    const std::pair<int, float> torchPhase1[] = {{10, -0.0120545384f},  {12, 0.0142134037f},  {15, -0.0431601405f},
                                                 {17, 0.00338926818f},  {20, 0.354485631f},   {25, -0.0168608967f},
                                                 {30, -0.00855987985f}, {40, 1.73667551e-24f}};
    // Rows are stored one after another, so phase 1 starts at index 475.
    for (const auto& [tap, value] : torchPhase1) EXPECT_NEAR(kernel441[475 + tap], value, 1e-7f) << "tap " << tap;
}

TEST(SincResamplerTest, KernelRowZeroIsSymmetricAndPeaksAtCentre) {
    for (int64_t rate : {8000, 22050, 44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        const Plan plan = makePlan(rate, 16000);
        const std::vector<float> kernels = makeKernels(plan.originalFrequency, plan.targetFrequency, plan.baseFrequency,
                                                       plan.width, plan.kernelLength);
        const float* row = kernels.data();
        const float centre = row[plan.width];
        for (int64_t d = 1; d <= plan.width; ++d) {
            // Row zero has no phase shift, so taps at equal distance from the centre must agree
            // exactly, not just closely.
            EXPECT_EQ(row[plan.width - d], row[plan.width + d]) << "d " << d;
            EXPECT_LT(std::fabs(row[plan.width + d]), centre);
        }
        // Both ends of the row lie in the clamped tails. A larger value here would mean that the
        // width cuts off part of the filter.
        EXPECT_LT(std::fabs(row[0]), 1e-6f);
        EXPECT_LT(std::fabs(row[plan.kernelLength - 1]), 1e-6f);
        for (int64_t phase = 0; phase < plan.targetFrequency; ++phase) {
            double sum = 0.0;
            for (int64_t tap = 0; tap < plan.kernelLength; ++tap) sum += row[phase * plan.kernelLength + tap];
            // A row sum of 1 means a constant signal keeps its level. Checking each phase matters,
            // since differing sums would add a ripple that repeats with the phases.
            EXPECT_NEAR(sum, 1.0, 1e-3) << "phase " << phase;
        }
    }
}

TEST(SincResamplerTest, ConstantInputStaysConstantAwayFromEnds) {
    for (int64_t rate : {8000, 11025, 22050, 44100, 44101, 48000, 96000}) {
        SCOPED_TRACE(rate);
        const std::vector<float> input(static_cast<size_t>(rate), 0.5f);
        const std::vector<float> output = resample(input, rate, 16000);
        // Near the ends the kernel takes in padding zeros and the level drops. The longest reach
        // is at 8000 Hz, 7 inputs or about 14 outputs, so skipping 100 on each side is ample.
        for (size_t q = 100; q + 100 < output.size(); ++q) ASSERT_NEAR(output[q], 0.5f, 0.5f * 1e-3f) << q;
    }
}

// Trimmed phases against the full formula, including rates whose reduced ratio makes
// the full table enormous (44 101 Hz: 16 000 rows of 44 135 taps; 999 991 Hz: 16 000
// rows of over a million).
TEST(SincResamplerTest, MatchesStraightforwardFormula) {
    struct Case {
        int64_t from, to;
        size_t inputCount;
        int64_t checkedOutputs;  // evenly spread over the output, ends included
    };
    const Case cases[] = {
        {48000, 16000, 5000, 2000}, {44100, 16000, 9000, 4000}, {8000, 16000, 700, 1400},   {22050, 16000, 3000, 1000},
        {44101, 16000, 1000, 120},  {44101, 16000, 100000, 60}, {7919, 16000, 20000, 300},  {99991, 16000, 3000, 60},
        {1, 16000, 5, 80000},       {3, 16000, 10, 53334},      {1000000, 16000, 5000, 80}, {16000, 44100, 2000, 1000},
        {16000, 7919, 3000, 400},   {999991, 16000, 3000, 10},  // too many phases to keep: computed per block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << ", " << c.inputCount << " samples");
        const std::vector<float> input = randomSignal(c.inputCount, static_cast<unsigned>(c.from));
        const std::vector<float> output = resample(input, c.from, c.to);
        // The reference needs the same reduced ratio and width that resample works with, so the
        // plan is made again here from the same rates.
        const Plan plan = makePlan(c.from, c.to);
        ASSERT_EQ(static_cast<int64_t>(output.size()), outputCount(plan, static_cast<int64_t>(c.inputCount)));
        const auto total = static_cast<int64_t>(output.size());
        // The lower bound of 1 keeps the loop below moving: 5000 samples at 48000 Hz give 1667
        // outputs, and 1667 / 2000 is 0 in whole numbers.
        const int64_t step = std::max<int64_t>(1, total / c.checkedOutputs);
        double worst = 0.0;
        auto check = [&](int64_t q) {
            worst = std::max(worst, std::fabs(output[static_cast<size_t>(q)] - referenceOutput(input, plan, q)));
        };
        for (int64_t q = 0; q < total; q += step) check(q);
        // The stride can miss the end, where the kernel runs past the input, so the last five
        // outputs are checked in any case. The bound of 0 covers outputs shorter than five.
        for (int64_t q = std::max<int64_t>(0, total - 5); q < total; ++q) check(q);
        EXPECT_LT(worst, 1e-6);
    }
}

// Block-by-block input gives exactly the one-shot result, whatever the block sizes.
TEST(SincResamplerTest, StreamEqualsOneShot) {
    for (int64_t rate : {1, 8000, 7919, 16000, 44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        // Two seconds of signal, but at least 100 samples, since two samples at a rate of 1 would
        // test little. Those 100 samples already become 1,600,000 outputs.
        const std::vector<float> input = randomSignal(static_cast<size_t>(std::max<int64_t>(rate, 50) * 2), 7);
        const std::vector<float> expected = resample(input, rate, 16000);
        std::mt19937 generator(static_cast<unsigned>(rate));
        // Blocks may be empty, so a push of no samples has to be harmless. The loop advances by
        // the count actually taken and simply draws again after a zero.
        std::uniform_int_distribution<size_t> blockSize(0, 5000);
        Stream stream(rate, 16000);
        std::vector<float> output;
        for (size_t start = 0; start < input.size();) {
            const size_t count = std::min(blockSize(generator), input.size() - start);
            stream.push(std::span<const float>(input).subspan(start, count), output);
            start += count;
        }
        // Outputs whose kernel reaches past the last sample cannot be settled while more input may
        // come. finish declares the rest to be zeros and appends them; without it the output would
        // come up short.
        stream.finish(output);
        // Compared exactly, so the sums in Stream must not depend on where the blocks are split;
        // even a different order of additions could change the last bits.
        EXPECT_EQ(output, expected);
    }
}

}  // namespace
}  // namespace coreml::SincResampler
