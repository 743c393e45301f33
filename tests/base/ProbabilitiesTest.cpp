/*
 * Checks how scores become probabilities. A list that already looks like probabilities passes
 * through probabilitiesOfScores unchanged, and other scores go through softmax. Sigmoid is tested
 * apart, as it maps each value without regard to the others.
 */
#include "base/Probabilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace coreml {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(ScoreRuleTest, LooksLikeProbabilities) {
    struct Case {
        std::vector<double> values;
        bool expected;
    };
    // The sum may miss 1 by about 0.01, so 0.99 passes and 0.98 does not. {-0.01, 1.0} also sums
    // to about 0.99 but is refused for its negative value.
    const Case cases[] = {
        {{}, false},         {{1.0}, true},       {{0.99}, true},           {{0.98}, false},
        {{1.02}, false},     {{0.5, 0.5}, true},  {{1.01, 0.0}, false},     {{-0.01, 1.0}, false},
        {{nan, 1.0}, false}, {{0.0, 0.0}, false}, {{0.3, 0.3, 0.39}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(looksLikeProbabilities(c.values), c.expected) << ::testing::PrintToString(c.values);
    }
}

TEST(ScoreRuleTest, SoftmaxOfNothingIsNothing) { EXPECT_TRUE(softmax({}).empty()); }

TEST(ScoreRuleTest, ScoresBecomeProbabilitiesOnce) {
    EXPECT_EQ(probabilitiesOfScores({0.7, 0.3}), (std::vector<double>{0.7, 0.3}));
    // 2.0 lies outside 0 to 1, so softmax applies and gives about 0.881 for the first score.
    const std::vector<double> fromLogits = probabilitiesOfScores({2.0, 0.0});
    ASSERT_EQ(fromLogits.size(), 2U);
    EXPECT_DOUBLE_EQ(fromLogits[0], std::exp(2.0) / (std::exp(2.0) + 1));
}

TEST(ScoreRuleTest, SigmoidOfEachValue) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values = sigmoid({0.0, 2.0, -2.0, 800.0, -800.0, inf, -inf, nan});
    ASSERT_EQ(values.size(), 8U);
    EXPECT_EQ(values[0], 0.5);
    EXPECT_DOUBLE_EQ(values[1], 1 / (1 + std::exp(-2.0)));
    EXPECT_DOUBLE_EQ(values[2], std::exp(-2.0) / (1 + std::exp(-2.0)));
    EXPECT_DOUBLE_EQ(values[1] + values[2], 1.0);
    EXPECT_EQ(values[3], 1.0);
    EXPECT_EQ(values[4], 0.0);  // exp(-800) underflows to 0, no NaN from inf / inf
    EXPECT_EQ(values[5], 1.0);
    EXPECT_EQ(values[6], 0.0);
    EXPECT_TRUE(std::isnan(values[7]));
}

}  // namespace
}  // namespace coreml
