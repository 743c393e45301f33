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
    const std::vector<double> fromLogits = probabilitiesOfScores({2.0, 0.0});
    ASSERT_EQ(fromLogits.size(), 2U);
    EXPECT_DOUBLE_EQ(fromLogits[0], std::exp(2.0) / (std::exp(2.0) + 1));
}

}  // namespace
}  // namespace coreml
