// What a model directory declares besides its graph: one-of-N or multi-label, the
// thresholds in every accepted form, every refused form with its message, and whether
// a multi-label model's scores are probabilities already or logits.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/ModelDirectory.h"
#include "runtime/ModelRuntime.h"
#include "support/TestModels.h"
#include "support/TestRuntime.h"

namespace coreml {
namespace {

using testing::makeTempSubdir;
using testing::runtimeOptions;
using testing::writeModelDir;
using testing::writeMultiLabelModelDir;
using testing::writeTextFile;
using Thresholds = std::map<std::string, double>;

// These labels repeat kId2Label in id order. The three-value threshold lists, the expected maps
// and the "for 3 labels" message all depend on this count and order, so change them together.
const std::vector<std::string> kLabels = {"drums", "bass", "guitar"};
// Averages over the second dimension, then takes the first three values of the first batch row,
// which gives one raw score per label. With no sigmoid in it, this graph also stands for the
// logits case.
const char* const kThreeScores = "def forward(self, x):\n    return x.mean(dim=1)[0, :3]";

// A directory holding only config.json with `config` (and labels.txt when given).
std::filesystem::path configDir(const std::string& config, const std::string& labelsText = "") {
    const std::filesystem::path dir = makeTempSubdir("config");
    writeTextFile(dir / "config.json", config);
    // An empty text writes no labels.txt at all, so the labels can then come only from id2label in
    // the config.
    if (!labelsText.empty()) writeTextFile(dir / "labels.txt", labelsText);
    return dir;
}

// A bare JSON member without the outer braces, so that each test can join further members to it
// before closing the object.
const std::string kId2Label = R"("id2label": {"0": "drums", "1": "bass", "2": "guitar"})";

struct KindCase {
    std::string name;
    // May be empty; the test then leaves out the joining comma as well.
    std::string configBody;  // config.json's members besides id2label
    bool multiLabel;
    // Expected result for every label, defaults included; empty for a one-of-N model.
    Thresholds thresholds;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KindCase. Without it a failure would print the struct's raw bytes instead of the case name.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class ModelKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ModelKindTest, ReadsTheProblemTypeAndThresholds) {
    const KindCase& c = GetParam();
    // The comma is added only when members follow, because JSON allows no trailing comma: an empty
    // body gives just {"id2label": {...}}.
    const std::string config = "{" + kId2Label + (c.configBody.empty() ? "" : ", " + c.configBody) + "}";
    const std::filesystem::path dir = configDir(config);
    const ModelDescription description = readModelDirectory(dir, dir.string());
    EXPECT_EQ(description.labels, kLabels);
    EXPECT_EQ(description.kind.multiLabel, c.multiLabel);
    // Compares whole maps with exact doubles, so a label left out or added fails, and so does a
    // value narrowed to float on the way: 0.3 as a float is not 0.3 as a double.
    EXPECT_EQ(description.kind.thresholds, c.thresholds);
}

const std::string kMulti = R"("problem_type": "multi_label_classification")";

// A list is matched by position, so [0.2, 0.6, 0.45] gives bass 0.6. An object is matched by name,
// so naming only guitar and drums leaves bass at 0.5. The integers 0 and 1 show that both ends of
// the range are accepted and that a number needs no decimal point. Case names become part of the
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, ModelKindTest,
    ::testing::Values(
        KindCase{"NoProblemTypeIsOneOfN", "", false, {}},
        KindCase{"SingleLabelIsOneOfN", R"("problem_type": "single_label_classification")", false, {}},
        KindCase{"MultiLabelDefaultsToOneHalf", kMulti, true, {{"drums", 0.5}, {"bass", 0.5}, {"guitar", 0.5}}},
        KindCase{"OneNumberForEveryLabel",
                 kMulti + R"(, "threshold": 0.3)",
                 true,
                 {{"drums", 0.3}, {"bass", 0.3}, {"guitar", 0.3}}},
        KindCase{"WholeNumbersAtTheEnds",
                 kMulti + R"(, "threshold": [0, 1, 1])",
                 true,
                 {{"drums", 0.0}, {"bass", 1.0}, {"guitar", 1.0}}},
        KindCase{"ListInLabelOrder",
                 kMulti + R"(, "threshold": [0.2, 0.6, 0.45])",
                 true,
                 {{"drums", 0.2}, {"bass", 0.6}, {"guitar", 0.45}}},
        KindCase{"ObjectByLabelOthersKeepTheDefault",
                 kMulti + R"(, "threshold": {"guitar": 0.7, "drums": 0.25})",
                 true,
                 {{"drums", 0.25}, {"bass", 0.5}, {"guitar", 0.7}}}),
    [](const auto& info) { return info.param.name; });

// The config has no id2label here, so the labels come from labels.txt while the config still
// decides the kind. The threshold object is resolved against those labels: organ gets its 0.9 and
// flute, not named, gets 0.5. Sharing a suite name with the TEST_P fixture is allowed because the
// parameterised tests register under the prefix "Forms/".
TEST(ModelKindTest, LabelsTxtBesideAMultiLabelConfig) {
    const std::filesystem::path dir =
        configDir(R"({"problem_type": "multi_label_classification", "threshold": {"organ": 0.9}})", "organ\nflute\n");
    const ModelDescription description = readModelDirectory(dir, dir.string());
    EXPECT_EQ(description.labels, (std::vector<std::string>{"organ", "flute"}));
    EXPECT_TRUE(description.kind.multiLabel);
    EXPECT_EQ(description.kind.thresholds, (Thresholds{{"organ", 0.9}, {"flute", 0.5}}));
}

struct RefusedCase {
    std::string name;
    // Must not be empty, since the test always puts a comma in front of it.
    std::string configBody;
    std::string reason;  // after "cannot load model: <config.json>: "
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedConfigTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedConfigTest, SaysWhatIsWrong) {
    const RefusedCase& c = GetParam();
    const std::filesystem::path dir = configDir("{" + kId2Label + ", " + c.configBody + "}");
    // The message is compared as well as the type, hence a try block and not EXPECT_THROW. FAIL()
    // ends the test if the directory is accepted, and an exception of another type passes this
    // catch and is reported by GoogleTest as a failure.
    try {
        readModelDirectory(dir, dir.string());
        FAIL() << "accepted";
    } catch (const ModelRuntimeError& error) {
        // The whole text is compared, so any rewording of a message, or of the path in it, has to
        // be made here too.
        EXPECT_EQ(std::string(error.what()), "cannot load model: " + (dir / "config.json").string() + ": " + c.reason);
    }
}

// An unknown text and a value that is not text get this same message.
const std::string kProblemTypes =
    R"(problem_type must be "single_label_classification" or "multi_label_classification")";
// Shared by the values of a wrong JSON type. An explicit null is among them: it is refused, not
// treated as an absent threshold that would take the default.
const std::string kThresholdForms =
    "threshold must be a number, a list of numbers in label order or an object of numbers by label";

// A single number out of range is reported without a label, while a bad list element is reported
// by the label at its position: "x" at index 1 is blamed on bass, 2 at index 2 on guitar. A valid
// 0.5 is still refused when no problem_type makes the model multi-label.
INSTANTIATE_TEST_SUITE_P(
    Forms, RefusedConfigTest,
    ::testing::Values(RefusedCase{"OtherProblemType", R"("problem_type": "regression")", kProblemTypes},
                      RefusedCase{"ProblemTypeNotText", R"("problem_type": 2)", kProblemTypes},
                      RefusedCase{"ThresholdOfAOneOfNModel", R"("threshold": 0.5)",
                                  R"(threshold needs "problem_type": "multi_label_classification")"},
                      RefusedCase{"ThresholdAsText", kMulti + R"(, "threshold": "0.5")", kThresholdForms},
                      RefusedCase{"ThresholdTrue", kMulti + R"(, "threshold": true)", kThresholdForms},
                      RefusedCase{"ThresholdNull", kMulti + R"(, "threshold": null)", kThresholdForms},
                      RefusedCase{"NumberAboveOne", kMulti + R"(, "threshold": 1.5)", "threshold must be from 0 to 1"},
                      RefusedCase{"NegativeNumber", kMulti + R"(, "threshold": -0.1)", "threshold must be from 0 to 1"},
                      RefusedCase{"ListTooShort", kMulti + R"(, "threshold": [0.5, 0.5])",
                                  "threshold lists 2 values for 3 labels"},
                      RefusedCase{"ListWithText", kMulti + R"(, "threshold": [0.5, "x", 0.5])",
                                  R"(threshold of "bass" must be a number from 0 to 1)"},
                      RefusedCase{"ListValueAboveOne", kMulti + R"(, "threshold": [0.5, 0.5, 2])",
                                  R"(threshold of "guitar" must be a number from 0 to 1)"},
                      RefusedCase{"ObjectNamingNoLabel", kMulti + R"(, "threshold": {"drms": 0.5})",
                                  R"(threshold names "drms", which is no label)"},
                      RefusedCase{"ObjectValueNotANumber", kMulti + R"(, "threshold": {"drums": [0.5]})",
                                  R"(threshold of "drums" must be a number from 0 to 1)"}),
    [](const auto& info) { return info.param.name; });

// Through MLModel::load: the kind travels with the model, the scores' nature comes
// from forward's graph.
struct ScoresCase {
    std::string name;
    std::string forward;
    // Expected scoresAreProbabilities, which the test reads after loading without running a
    // prediction.
    bool probabilities;
};

void PrintTo(const ScoresCase& c, std::ostream* os) { *os << c.name; }

class DeclaredScoresTest : public ::testing::TestWithParam<ScoresCase> {};

TEST_P(DeclaredScoresTest, SigmoidOutputsAreProbabilities) {
    const ScoresCase& c = GetParam();
    // The three thresholds differ from each other and from the default 0.5, so a swapped or
    // dropped value shows in the last check.
    const auto model = MLModel::load(writeMultiLabelModelDir(c.forward, kLabels, "[0.1, 0.2, 0.3]"), runtimeOptions());
    EXPECT_TRUE(model->kind().multiLabel);
    EXPECT_EQ(model->kind().scoresAreProbabilities, c.probabilities);
    EXPECT_EQ(model->kind().thresholds, (Thresholds{{"drums", 0.1}, {"bass", 0.2}, {"guitar", 0.3}}));
}

// Indexing, reshape and contiguous after a sigmoid only select or rearrange its values, so the
// scores still count as probabilities. Multiplying by 0.5 changes the values, and the result
// counts as logits although it stays between 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Graphs, DeclaredScoresTest,
    ::testing::Values(
        ScoresCase{"Logits", kThreeScores, false},
        ScoresCase{"Sigmoid", "def forward(self, x):\n    return torch.sigmoid(x.mean(dim=1)[0, :3])", true},
        ScoresCase{"SigmoidMethodThenReshaped",
                   "def forward(self, x):\n    return x.mean(dim=1)[:, :3].sigmoid().reshape(-1).contiguous()", true},
        ScoresCase{"SigmoidThenIndexed", "def forward(self, x):\n    return torch.sigmoid(x.mean(dim=1))[0, :3]", true},
        ScoresCase{"Expit", "def forward(self, x):\n    return torch.special_expit(x.mean(dim=1)[0, :3])", true},
        // Values in [0, 1] that no sigmoid made are logits all the same.
        ScoresCase{"ConstantsInTheUnitRange", "def forward(self, x):\n    return torch.tensor([0.2, 0.9, 0.6])", false},
        ScoresCase{"SigmoidScaledAfterwards",
                   "def forward(self, x):\n    return torch.sigmoid(x.mean(dim=1)[0, :3]) * 0.5", false}),
    [](const auto& info) { return info.param.name; });

// Thresholds must be empty here, not filled with the 0.5 that a multi-label model gets by default.
TEST(DeclaredScoresTest, OneOfNModelsKeepTheirKind) {
    const auto model = MLModel::load(writeModelDir(kThreeScores, kLabels, true), runtimeOptions());
    EXPECT_FALSE(model->kind().multiLabel);
    EXPECT_FALSE(model->kind().scoresAreProbabilities);
    EXPECT_TRUE(model->kind().thresholds.empty());
}

// The declared Dict return type is refused while loading, before any prediction, although
// dictionary outputs are accepted from models that are not multi-label. The dictionary also names
// two of the three labels, but the error concerns the kind of output, not the count.
TEST(DeclaredScoresTest, AMultiLabelModelMustReturnAScoreTensor) {
    const std::string dir = writeMultiLabelModelDir(
        "def forward(self, x) -> Dict[str, float]:\n    return {'drums': 0.7, 'bass': 0.3}", kLabels);
    try {
        MLModel::load(dir, runtimeOptions());
        FAIL() << "loaded";
    } catch (const ModelRuntimeError& error) {
        // The path in this message is that of model.pt, not config.json, since it is the graph
        // that does not fit the declared kind.
        EXPECT_EQ(std::string(error.what()),
                  "cannot load model: " + (std::filesystem::path(dir) / "model.pt").string() +
                      ": a multi-label model must return a score tensor");
    }
}

}  // namespace
}  // namespace coreml
