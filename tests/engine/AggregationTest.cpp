// Scores to probabilities, chunk averaging, the confidence text, and the
// prediction semaphore around a model prediction.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/MLMultiArray.h"
#include "engine/CoreMLClassifier.h"
#include "features/FeatureRecipe.h"
#include "support/EngineStderr.h"
#include "support/TestClassifier.h"
#include "support/TestModels.h"

namespace coreml {
namespace {

// Checks how raw model scores become label probabilities, how several probability maps are
// averaged, and how the predict step behaves around a model call. The score tests pass a
// hand-built ModelOutput straight to the static conversion, and a shared helper compares the
// resulting maps. The averaging test adds its maps one by one before it reads the count and the
// mean. The predict tests hand small fake models to predict as arguments, so no model directory
// has to be configured first.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
using Key = ModelOutput::Key;

// Equal sizes plus the presence of every expected label prove that both maps hold the same labels,
// so an extra label fails as well as a missing one. The presence check also returns before at()
// could throw. An ASSERT here ends only this helper, and the calling test carries on.
void expectMapNear(const ProbabilityMap& actual, const ProbabilityMap& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [label, value] : expected) {
        ASSERT_TRUE(actual.count(label)) << label;
        EXPECT_NEAR(actual.at(label), value, 1e-12) << label;
    }
}

struct ScoreCase {
    std::string name;
    std::vector<std::pair<Key, double>> scores;
    ProbabilityMap expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name where it
// would otherwise dump the parameter's bytes.
void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.name; }

class ScoresTest : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(ScoresTest, BecomeProbabilities) {
    ModelOutput output;
    output.classLabelProbs = GetParam().scores;
    output.classLabel = "ignored";  // never consulted when scores are present
    expectMapNear(CoreMLClassifier::probabilitiesFromPrediction(output, ModelKind{}), GetParam().expected);
}

// Softmax depends only on differences between scores: for 0.5 and 0.45, dividing by e^0.5 leaves 1
// and e^-0.05, hence 1 / (1 + em05), about 0.512, for "a".
const double e2 = std::exp(2.0);
const double em05 = std::exp(-0.05);

INSTANTIATE_TEST_SUITE_P(
    Cases, ScoresTest,
    ::testing::Values(
        ScoreCase{"ProbabilitiesUnchanged", {{"a", 0.7}, {"b", 0.3}}, {{"a", 0.7}, {"b", 0.3}}},
        ScoreCase{"LogitsGoThroughSoftmax", {{"a", 2.0}, {"b", 0.0}}, {{"a", e2 / (e2 + 1)}, {"b", 1 / (e2 + 1)}}},
        ScoreCase{"SumTooLow", {{"a", 0.5}, {"b", 0.45}}, {{"a", 1 / (1 + em05)}, {"b", em05 / (1 + em05)}}},
        ScoreCase{"SumExactlyUpperBound", {{"a", 0.51}, {"b", 0.51}}, {{"a", 0.5}, {"b", 0.5}}},
        ScoreCase{"SumExactlyLowerBound", {{"a", 0.49}, {"b", 0.49}}, {{"a", 0.5}, {"b", 0.5}}},
        ScoreCase{"LargeLogitsDoNotOverflow", {{"a", 1000.0}, {"b", 1000.0}}, {{"a", 0.5}, {"b", 0.5}}},
        ScoreCase{"NaNGivesZeros", {{"a", 0.5}, {"b", nan}}, {{"a", 0.0}, {"b", 0.0}}},
        ScoreCase{"NaNFirstGivesZeros", {{"a", nan}, {"b", 0.5}}, {{"a", 0.0}, {"b", 0.0}}},
        ScoreCase{"InfinityGivesZeros", {{"a", inf}, {"b", 1.0}}, {{"a", 0.0}, {"b", 0.0}}},
        ScoreCase{"AllNegativeInfinityGivesZeros", {{"a", -inf}, {"b", -inf}}, {{"a", 0.0}, {"b", 0.0}}},
        ScoreCase{"OneCertainLabel", {{"a", 1.0}}, {{"a", 1.0}}},
        ScoreCase{"NegativeValueIsALogit",
                  {{"a", 1.1}, {"b", -0.1}},
                  {{"a", 1 / (1 + std::exp(-1.2))}, {"b", std::exp(-1.2) / (1 + std::exp(-1.2))}}},
        // Integer keys name no label; the text keys alone decide probability or logit.
        ScoreCase{"IntegerKeysSkipped", {{int64_t{0}, 0.5}, {"a", 0.6}, {"b", 0.4}}, {{"a", 0.6}, {"b", 0.4}}},
        ScoreCase{"OnlyIntegerKeysGiveNothing", {{int64_t{0}, 0.5}, {int64_t{1}, 0.5}}, {}},
        ScoreCase{"EmptyScoresGiveNothing", {}, {}}),
    [](const auto& info) { return info.param.name; });

// A multi-label model's scores are each a probability of their own: no softmax, no
// sum rule; logits go through a sigmoid each, sigmoid outputs stay as they are.
TEST(ProbabilitiesTest, MultiLabelScoresStandAlone) {
    ModelOutput output;
    output.classLabelProbs = std::vector<std::pair<Key, double>>{{"a", 2.0}, {"b", 0.0}, {"c", -1.0}};
    ModelKind logits;
    logits.multiLabel = true;
    const auto sigmoidOf = [](double v) { return 1 / (1 + std::exp(-v)); };
    // The expected values are about 0.881, 0.5 and 0.269, which add up to 1.65; a softmax would
    // have forced the sum to 1.
    expectMapNear(CoreMLClassifier::probabilitiesFromPrediction(output, logits),
                  {{"a", sigmoidOf(2.0)}, {"b", 0.5}, {"c", sigmoidOf(-1.0)}});

    ModelKind probabilities = logits;
    probabilities.scoresAreProbabilities = true;
    // Would pass for a distribution (sum 1) and be kept, or be softmaxed (sum 1.7), by
    // the one-of-N rule; here each stays what it is.
    for (const std::vector<std::pair<Key, double>>& scores :
         {std::vector<std::pair<Key, double>>{{"a", 0.9}, {"b", 0.8}}, {{"a", 0.6}, {"b", 0.4}}}) {
        output.classLabelProbs = scores;
        expectMapNear(CoreMLClassifier::probabilitiesFromPrediction(output, probabilities),
                      {{"a", scores[0].second}, {"b", scores[1].second}});
    }
    // Extreme logits must saturate to 1 and 0. A sigmoid written as exp(v) / (1 + exp(v)) would
    // give NaN at 1000.
    output.classLabelProbs = std::vector<std::pair<Key, double>>{{"a", 1000.0}, {"b", -1000.0}};
    expectMapNear(CoreMLClassifier::probabilitiesFromPrediction(output, logits), {{"a", 1.0}, {"b", 0.0}});
}

TEST(ProbabilitiesTest, LabelOnlyOrNothing) {
    ModelOutput labelOnly;
    labelOnly.classLabel = "x";
    // Without scores, the class label alone counts as certain; with neither, the result is an
    // empty map, not an error.
    EXPECT_EQ(CoreMLClassifier::probabilitiesFromPrediction(labelOnly, ModelKind{}), (ProbabilityMap{{"x", 1.0}}));
    EXPECT_EQ(CoreMLClassifier::probabilitiesFromPrediction(ModelOutput{}, ModelKind{}), ProbabilityMap{});
}

TEST(AverageTest, Cases) {
    struct Case {
        std::string name;
        std::vector<ProbabilityMap> maps;
        ProbabilityMap expected;
    };
    // The divisor is the number of maps, not the number of finite values: NaN and 0.4 give 0.4 / 2
    // = 0.2, and 0.9 beside two empty maps gives 0.9 / 3 = 0.3. A label that never had a finite
    // value is left out of the mean instead of appearing as 0.
    const Case cases[] = {
        {"DisjointLabels", {{{"a", 1.0}}, {{"b", 1.0}}}, {{"a", 0.5}, {"b", 0.5}}},
        {"NaNSkippedButMapCounts", {{{"a", nan}}, {{"a", 0.4}}}, {{"a", 0.2}}},
        {"NoMaps", {}, {}},
        {"EmptyMapCounts", {{{"a", 0.9}}, {}, {}}, {{"a", 0.3}}},
        {"NeverFiniteLabelAbsent", {{{"a", inf}, {"b", 0.5}}, {{"a", nan}, {"b", 0.5}}}, {{"b", 0.5}}},
        {"AllNonFinite", {{{"a", inf}}, {{"a", -inf}}}, {}},
        {"ThreeChunks",
         {{{"a", 0.6}, {"b", 0.4}}, {{"a", 0.3}, {"b", 0.7}}, {{"a", 0.9}, {"b", 0.1}}},
         {{"a", 0.6}, {"b", 0.4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbabilityAverage averaged;
        // No weight is passed, so the maps count equally.
        for (const ProbabilityMap& map : c.maps) averaged.add(map);
        EXPECT_EQ(averaged.count(), c.maps.size());
        expectMapNear(averaged.mean(), c.expected);
    }
}

// Stand-in models for the prediction step alone; none names labels.
struct StandInModel : MLModel {
    // The list is static because the method returns a reference, which must outlive the call.
    const std::vector<std::string>& labels() const noexcept override {
        static const std::vector<std::string> none;
        return none;
    }
};

class ThrowingModel final : public StandInModel {
public:
    ModelOutput predict(const MLMultiArray&) const override { throw ModelRuntimeError("boom"); }
};

class FixedModel final : public StandInModel {
public:
    ModelOutput predict(const MLMultiArray&) const override {
        ModelOutput output;
        // These scores sum to 2, so they are treated as logits, and "a" becomes e^2 / (e^2 + 1),
        // about 0.881.
        output.classLabelProbs = {{{Key("a"), 2.0}, {Key("b"), 0.0}}};
        return output;
    }
};

// A model that takes its time, so that the measured stages can be told apart.
struct SlowModel : StandInModel {
    ModelOutput predict(const MLMultiArray&) const override {
        // sleep_for blocks for at least the given time, which gives the test a firm lower limit
        // for the forward.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ModelOutput output;
        output.classLabel = "slow";
        return output;
    }
};

// predict times the forward apart from the conversion to probabilities.
TEST(PredictTest, TimesTheForwardApartFromTheProbabilities) {
    testing::StderrCapture quiet;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    auto array = MLMultiArray::create(testing::kInputShape);
    const PredictionResult result = classifier.predict(*array, SlowModel());
    EXPECT_GE(result.predictionDurationMs, 30.0);
    // Compared with the forward, not with a fixed limit: if the conversion time also included the
    // forward, it could not be the smaller one.
    EXPECT_LT(result.probabilityDurationMs, result.predictionDurationMs);
    EXPECT_GE(result.predictionWaitDurationMs, 0.0);
    EXPECT_EQ(result.probabilities, (ProbabilityMap{{"slow", 1.0}}));
}

TEST(PredictTest, FailedPredictionReleasesTheSemaphore) {
    testing::StderrCapture quiet;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    auto array = MLMultiArray::create(testing::kInputShape);
    const ThrowingModel failing;
    // The exception must reach the caller with its type intact, and a unit kept by one failed call
    // could already block a later round.
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(classifier.predict(*array, failing), ModelRuntimeError);
    }
    // Were the unit lost, this would block for ever; run it on a thread so a
    // leak shows as a failure, not a hung test.
    std::atomic<bool> done{false};
    std::thread next([&] {
        const PredictionResult result = classifier.predict(*array, FixedModel());
        EXPECT_NEAR(result.probabilities.at("a"), std::exp(2.0) / (std::exp(2.0) + 1), 1e-12);
        // Set last, so the polling loop sees it only after predict has returned and its result has
        // been checked.
        done = true;
    });
    // Polls for about 5 s at most and stops as soon as the thread reports success.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done) << "predictionSemaphore was not released";
    // The thread uses this test's locals by reference, so it has to end before they are destroyed.
    next.join();
}

}  // namespace
}  // namespace coreml
