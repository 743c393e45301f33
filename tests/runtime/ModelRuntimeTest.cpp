// Model directories: every output kind loads and predicts; every broken
// directory fails with one short readable line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include <torch/script.h>

#include "base/CpuInfo.h"
#include "base/MLMultiArray.h"
#include "runtime/ModelRuntime.h"
#include "support/EngineStderr.h"
#include "support/TestModels.h"
#include "support/TestRuntime.h"

namespace coreml {
namespace {

using testing::filledArray;
using testing::makeTempSubdir;
using testing::runtimeOptions;
using testing::writeModelDir;
using testing::writeModelDirWithWeight;
using testing::writeTextFile;
using Key = ModelOutput::Key;
using Pairs = std::vector<std::pair<Key, double>>;

// One row of the table below. Labels and asConfigJson are handed to writeModelDir along with the
// script, and expected holds either scores or a text label, so the fields that stay empty are
// checked as well as the filled ones.
struct LoadCase {
    std::string name;
    std::string forward;
    std::vector<std::string> labels;
    // True puts the labels in config.json, false in labels.txt; the rows with no labels pass
    // false.
    bool asConfigJson;
    ModelOutput expected;  // for an input of all ones
};

// GoogleTest finds this overload through the namespace of LoadCase, so it has to stay beside the
// struct. Without it a failing case would be shown as a dump of raw bytes instead of its name.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ModelLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ModelLoadTest, PredictsTheOutputKind) {
    const LoadCase& c = GetParam();
    const auto model = MLModel::load(writeModelDir(c.forward, c.labels, c.asConfigJson), runtimeOptions());
    EXPECT_EQ(model->labels(), c.labels);  // known without a forward
    const ModelOutput output = model->predict(*filledArray(1.0f));
    EXPECT_EQ(output.classLabel, c.expected.classLabel);
    ASSERT_EQ(output.classLabelProbs.has_value(), c.expected.classLabelProbs.has_value());
    if (!c.expected.classLabelProbs) return;
    const Pairs& actual = *output.classLabelProbs;
    const Pairs& expected = *c.expected.classLabelProbs;
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].first, expected[i].first) << i;
        EXPECT_DOUBLE_EQ(actual[i].second, expected[i].second) << i;
    }
}

// Wraps a list as an output with scores and no text label. An empty list still yields an optional
// that holds a value, so EmptyDict expects "scores, but none of them", which is different from the
// missing scores that the Text row expects.
ModelOutput probs(Pairs pairs) { return {std::move(pairs), std::nullopt}; }

// The trailing lambda names each test after its row, so names must be unique and made of letters
// and digits. The rows vary one thing at a time: a plain vector or a single row of scores, float
// or double elements, labels from either file, and dictionaries that carry their own keys and
// therefore need no labels.
INSTANTIATE_TEST_SUITE_P(Kinds, ModelLoadTest,
                         ::testing::Values(
                             // The input reaches forward: x.mean() of all ones is 1.
                             LoadCase{"VectorWithLabelsTxt",
                                      "def forward(self, x):\n    return torch.stack([x.mean() * 2.0, x.mean() * 0.5])",
                                      {"cello", "flute"},
                                      false,
                                      probs({{Key("cello"), 2.0}, {Key("flute"), 0.5}})},
                             LoadCase{"RowWithLabelsTxt",
                                      "def forward(self, x):\n    return torch.tensor([[0.25, 0.75]])",
                                      {"a", "b"},
                                      false,
                                      probs({{Key("a"), 0.25}, {Key("b"), 0.75}})},
                             LoadCase{"DoubleVectorWithConfigJson",
                                      "def forward(self, x):\n    return torch.tensor([1.5, -1.0, 3.0]).double()",
                                      {"x", "y", "z"},
                                      true,
                                      probs({{Key("x"), 1.5}, {Key("y"), -1.0}, {Key("z"), 3.0}})},
                             LoadCase{
                                 "DictStrFloatKeepsOrder",
                                 "def forward(self, x) -> Dict[str, float]:\n    return {'zeta': 0.7, 'alpha': 0.3}",
                                 {},
                                 false,
                                 probs({{Key("zeta"), 0.7}, {Key("alpha"), 0.3}})},
                             LoadCase{"DictStrScalarTensor",
                                      "def forward(self, x) -> Dict[str, Tensor]:\n"
                                      "    return {'a': x.mean() * 0.75, 'b': torch.tensor(0.25)}",
                                      {},
                                      false,
                                      probs({{Key("a"), 0.75}, {Key("b"), 0.25}})},
                             LoadCase{"DictIntKeys",
                                      "def forward(self, x) -> Dict[int, float]:\n    return {3: 0.6, 1: 0.4}",
                                      {},
                                      false,
                                      probs({{Key(int64_t{3}), 0.6}, {Key(int64_t{1}), 0.4}})},
                             LoadCase{"DictStrInt",
                                      "def forward(self, x) -> Dict[str, int]:\n    return {'a': 2}",
                                      {},
                                      false,
                                      probs({{Key("a"), 2.0}})},
                             LoadCase{"EmptyDict",
                                      "def forward(self, x) -> Dict[str, float]:\n"
                                      "    d: Dict[str, float] = {}\n    return d",
                                      {},
                                      false,
                                      probs({})},
                             LoadCase{"Text",
                                      "def forward(self, x) -> str:\n    return 'flute'",
                                      {},
                                      false,
                                      ModelOutput{std::nullopt, std::string("flute")}}),
                         [](const auto& info) { return info.param.name; });

TEST(ModelLabelsTest, LabelsTxtCrLfAndTrailingBlankLines) {
    const std::string dir = writeModelDir("def forward(self, x):\n    return torch.tensor([0.2, 0.8])");
    writeTextFile(std::filesystem::path(dir) / "labels.txt", "violin\r\npiano\r\n\r\n");
    const auto model = MLModel::load(dir, runtimeOptions());
    EXPECT_EQ(model->labels(), (std::vector<std::string>{"violin", "piano"}));
    const ModelOutput output = model->predict(*filledArray(0));
    ASSERT_TRUE(output.classLabelProbs);
    EXPECT_EQ((*output.classLabelProbs)[0].first, Key("violin"));
    EXPECT_EQ((*output.classLabelProbs)[1].first, Key("piano"));
}

TEST(ModelLabelsTest, ConfigJsonIdsInAnyOrder) {
    const std::string dir = writeModelDir("def forward(self, x):\n    return torch.tensor([0.2, 0.8])");
    writeTextFile(std::filesystem::path(dir) / "config.json",
                  R"({"model_type": "x", "id2label": {"1": "piano", "0": "violin"}})");
    const auto model = MLModel::load(dir, runtimeOptions());
    EXPECT_EQ(model->labels(), (std::vector<std::string>{"violin", "piano"}));
    const ModelOutput output = model->predict(*filledArray(0));
    ASSERT_TRUE(output.classLabelProbs);
    EXPECT_EQ((*output.classLabelProbs)[0].first, Key("violin"));
    EXPECT_EQ((*output.classLabelProbs)[1].first, Key("piano"));
}

// Models that load (their declared output does not rule them out) and fail every
// prediction with one short line; the model stays usable for the next call.
struct FailingForwardCase {
    std::string name;
    std::string forward;
    std::vector<std::string> labels;
    // The whole text of the error, compared for equality, so a traceback or an extra line after it
    // would fail the case.
    std::string message;
};

void PrintTo(const FailingForwardCase& c, std::ostream* os) { *os << c.name; }

class FailingForwardTest : public ::testing::TestWithParam<FailingForwardCase> {};

TEST_P(FailingForwardTest, LoadsAndFailsEachPrediction) {
    const FailingForwardCase& c = GetParam();
    std::shared_ptr<const MLModel> model;
    ASSERT_NO_THROW(model = MLModel::load(writeModelDir(c.forward, c.labels), runtimeOptions()));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            model->predict(*filledArray(1.0f));
            FAIL() << "predicted";
        } catch (const ModelRuntimeError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// Inputs are one block of 1024 by 128 ones, which is where the 1024x128 in the first message comes
// from. Their sum is 131072, not 12345, so the script's assertion is certain to fail. A 2 by 2
// tensor is neither a vector nor a single row, so it is refused even though there are two labels.
// Declaring the result as Any hides the tensor until forward has run, so the missing labels show
// only then.
INSTANTIATE_TEST_SUITE_P(
    Outputs, FailingForwardTest,
    ::testing::Values(
        // A shape mismatch inside forward: libtorch's message runs over many lines.
        FailingForwardCase{"ForwardRaises",
                           "def forward(self, x):\n    return torch.matmul(x, torch.zeros(3, 3))",
                           {"a"},
                           "prediction failed: RuntimeError: mat1 and mat2 shapes cannot be multiplied "
                           "(1024x128 and 3x3)"},
        FailingForwardCase{
            "ScriptRaises",
            "def forward(self, x):\n    assert bool(x.sum() == 12345.0), 'no instruments here'\n    return x",
            {"a"},
            "prediction failed: RuntimeError: AssertionError: no instruments here"},
        FailingForwardCase{"LabelCountMismatch",
                           "def forward(self, x):\n    return torch.tensor([0.5, 0.5])",
                           {"a", "b", "c"},
                           "model returned 2 scores for 3 labels"},
        FailingForwardCase{"MatrixOutput",
                           "def forward(self, x):\n    return torch.zeros(2, 2)",
                           {"a", "b"},
                           "unsupported model output: tensor of shape [2, 2]"},
        FailingForwardCase{
            "TupleOutput", "def forward(self, x):\n    return (x, x)", {}, "unsupported model output: Tuple"},
        FailingForwardCase{"AnyOutputThatIsScoresWithoutLabels",
                           "def forward(self, x) -> Any:\n    return torch.tensor([0.5, 0.5])",
                           {},
                           "model returns scores but has no labels.txt or config.json id2label"}),
    [](const auto& info) { return info.param.name; });

// Loading also learns the model's cost and optimises its graph; what the caller
// sees must not depend on which prediction it was.
TEST(ModelRuntimeTest, PreparedModelAnswersAsTheModuleLoadedPlainly) {
    // A cheap model is frozen and optimised for inference (constants folded, linear
    // layers fused); its scores must stay those of the module as saved.
    const std::string dir = writeModelDirWithWeight(
        "def forward(self, x):\n"
        "    w = self.weight[:128 * 6].reshape(128, 6) - 0.05\n"
        "    h = torch.relu(torch.linear(x, w.t()) + 0.1)\n"
        "    return torch.softmax(h.mean(dim=1)[0] * 3.0, dim=0)",
        {"a", "b", "c", "d", "e", "f"}, 128 * 6);
    const auto model = MLModel::load(dir, runtimeOptions());
    torch::jit::Module plain = torch::jit::load(dir + "/model.pt");
    plain.eval();
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        auto input = MLMultiArray::create(testing::kInputShape);
        for (int64_t i = 0; i < input->count(); ++i) {
            input->data()[i] = static_cast<float>(((i + variant * 31) * 7919) % 1000) / 997.0f - 0.3f;
        }
        const ModelOutput output = model->predict(*input);
        const at::Tensor expected =
            plain.forward({at::from_blob(input->data(), testing::kInputShape, at::kFloat)}).toTensor();
        ASSERT_TRUE(output.classLabelProbs);
        ASSERT_EQ(output.classLabelProbs->size(), 6u);
        for (int64_t k = 0; k < 6; ++k) {
            EXPECT_NEAR((*output.classLabelProbs)[static_cast<size_t>(k)].second, expected[k].item<double>(), 1e-6);
        }
    }
}

TEST(ModelRuntimeTest, EveryPredictionOfAModelGivesTheSameScores) {
    const auto model = MLModel::load(writeModelDir("def forward(self, x):\n"
                                                   "    w = torch.linspace(-1.0, 1.0, 128 * 3).reshape(128, 3)\n"
                                                   "    h = torch.relu(torch.matmul(x, w) * 0.37 + 0.1)\n"
                                                   "    return torch.softmax(h.mean(dim=1)[0] * 3.0, dim=0)",
                                                   {"a", "b", "c"}),
                                     runtimeOptions());
    auto input = MLMultiArray::create(testing::kInputShape);
    for (int64_t i = 0; i < input->count(); ++i) input->data()[i] = static_cast<float>((i * 7919) % 1000) / 997.0f;
    const ModelOutput first = model->predict(*input);
    for (int repeat = 0; repeat < 3; ++repeat) {
        const ModelOutput again = model->predict(*input);
        ASSERT_TRUE(again.classLabelProbs);
        EXPECT_EQ(*again.classLabelProbs, *first.classLabelProbs);
    }
}

// Predictions in flight at once run side by side, each a forward of its own: each
// gets exactly the scores its input gets alone, whatever the model does with the
// batch dimension.
struct ConcurrentCase {
    std::string name;
    std::string forward;
};

void PrintTo(const ConcurrentCase& c, std::ostream* os) { *os << c.name; }

class ConcurrentPredictionTest : public ::testing::TestWithParam<ConcurrentCase> {};

TEST_P(ConcurrentPredictionTest, EachInputGetsItsOwnScores) {
    const auto model = MLModel::load(writeModelDir(GetParam().forward, {"a", "b"}), runtimeOptions());
    constexpr int kThreads = 12;
    constexpr int kRounds = 6;
    auto valueOf = [](int thread) { return 0.05f * static_cast<float>(thread + 1); };
    std::vector<Pairs> expected;
    for (int t = 0; t < kThreads; ++t) expected.push_back(*model->predict(*filledArray(valueOf(t))).classLabelProbs);

    std::vector<std::vector<Pairs>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto input = filledArray(valueOf(t));
            for (int round = 0; round < kRounds; ++round) seen[t].push_back(*model->predict(*input).classLabelProbs);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (const Pairs& scores : seen[t]) {
            ASSERT_EQ(scores.size(), 2u);
            EXPECT_EQ(scores, expected[t]) << t;
        }
    }
}

// In MixesTheBatch x.mean() runs over the whole batch: inputs of 0.05 and 0.6 run together would
// both get 0.325 as their second score, while alone each gets its own value. The term multiplied
// by 0.0 only gives that score one entry per input. IgnoresTheBatch returns one row however many
// inputs come in, so a shared forward would have no row for the others.
INSTANTIATE_TEST_SUITE_P(
    Models, ConcurrentPredictionTest,
    ::testing::Values(
        ConcurrentCase{
            "RowPerInput",
            "def forward(self, x):\n    return torch.stack([x.mean(dim=[1, 2]), x.amax(dim=[1, 2]) * 2.0], dim=1)"},
        ConcurrentCase{
            "MixesTheBatch",
            "def forward(self, x):\n    return torch.stack([x.amax(dim=[1, 2]), x.amax(dim=[1, 2]) * 0.0 + x.mean()], "
            "dim=1)"},
        ConcurrentCase{"IgnoresTheBatch",
                       "def forward(self, x):\n    return torch.stack([x[0].mean(), x[0].amax()]).unsqueeze(0)"}),
    [](const auto& info) { return info.param.name; });

// A model whose forward changes its own state keeps it when frozen: its forwards run
// one at a time, so every call sees the count the one before it left.
TEST(ConcurrentPredictionTest, ModelThatKeepsStateRunsOneForwardAtATime) {
    const auto model =
        MLModel::load(writeModelDirWithWeight("def forward(self, x):\n"
                                              "    self.weight.add_(1.0)\n"
                                              "    return torch.stack([self.weight[0], x.mean()]).unsqueeze(0)",
                                              {"calls", "mean"}, 1),
                      runtimeOptions());
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    std::vector<std::vector<double>> counts(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto input = filledArray(0.5f);
            for (int round = 0; round < kRounds; ++round) {
                counts[t].push_back((*model->predict(*input).classLabelProbs)[0].second);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<double> all;
    for (const auto& seen : counts) all.insert(all.end(), seen.begin(), seen.end());
    std::sort(all.begin(), all.end());
    // The count is a float32: steps of one within its rounding.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_NEAR(all[i] - all[i - 1], 1.0, 1e-3) << "forwards overlapped";
}

// Two 3x3 convolutions of the input, with a rectifier, a max pool and a mean: the
// shape of a small spectrogram network. `secondScale` multiplies the second output
// channel's weights and `logitScale` the centred channel means that are its scores.
std::string convolutionModel(const std::string& secondScale, const std::string& logitScale) {
    return "def forward(self, x):\n"
           "    w = torch.cat([torch.full([1, 1, 3, 3], 0.125), torch.full([1, 1, 3, 3], 0.125 * " +
           secondScale +
           ")])\n"
           "    h = torch.max_pool2d(torch.relu(torch.conv2d(x.unsqueeze(1), w, None, 1, 1)), 2)\n"
           "    h = torch.conv2d(h, torch.eye(2).reshape(2, 2, 1, 1) * 0.5, torch.tensor([0.0, 0.0]), 1, 0)\n"
           "    m = h.mean(dim=[2, 3])\n"
           "    return (m - m.mean(dim=1, keepdim=True)) * " +
           logitScale;
}

std::vector<double> softmaxOf(const std::vector<double>& logits) {
    std::vector<double> out;
    double sum = 0;
    for (double v : logits) sum += std::exp(v);
    for (double v : logits) out.push_back(std::exp(v) / sum);
    return out;
}

struct ConvolutionCase {
    std::string name;
    std::string secondScale;
    std::string logitScale;
    bool reducedWhereNative;  // bfloat16 keeps its probabilities within 0.01
    // Of a score in float32, relative; below bfloat16's error on the input (0.3 held as
    // 0.30078125) where the scale allows it.
    double float32Tolerance;
    bool float32Asked = false;  // the options turn reduced precision off
};

void PrintTo(const ConvolutionCase& c, std::ostream* os) { *os << c.name; }

class CheapConvolutionModelTest : public ::testing::TestWithParam<ConvolutionCase> {};

// A cheap model's convolutions compute in bfloat16 where the processor multiplies it
// natively, but only when that keeps its probabilities within 0.01 of float32's: a
// model whose scores hang on differences bfloat16 cannot hold (weights 1 + 2^-12
// apart, their difference scaled up) keeps float32, and so does any model loaded with
// options that ask for float32.
TEST_P(CheapConvolutionModelTest, ComputesInBFloat16OnlyWhereItKeepsTheProbabilities) {
    const ConvolutionCase& c = GetParam();
    const std::string dir = writeModelDir(convolutionModel(c.secondScale, c.logitScale), {"a", "b"});
    RuntimeOptions options = runtimeOptions();
    if (c.float32Asked) options.reducedPrecision = false;
    const auto model = MLModel::load(dir, options);
    torch::jit::Module plain = torch::jit::load(dir + "/model.pt");
    plain.eval();
    const auto input = filledArray(0.3f);  // bfloat16 holds 0.30078125
    const at::Tensor expected =
        plain.forward({at::from_blob(input->data(), testing::kInputShape, at::kFloat)}).toTensor()[0];
    const Pairs scores = *model->predict(*input).classLabelProbs;
    ASSERT_EQ(scores.size(), 2u);
    const std::vector<double> want = {expected[0].item<double>(), expected[1].item<double>()};
    const std::vector<double> got = {scores[0].second, scores[1].second};
    const bool reduced = c.reducedWhereNative && options.reducedPrecision;
    for (size_t k = 0; k < 2; ++k) {
        if (reduced) {
            EXPECT_NEAR(softmaxOf(got)[k], softmaxOf(want)[k], 0.01) << k;
            EXPECT_GT(std::abs(got[k] - want[k]), 1e-4 * std::abs(want[k])) << "not computed in bfloat16";
        } else {
            // float32, summed in another order (Winograd's transforms; libtorch's AVX2
            // and AVX-512 kernels differ too): the scale of 50 000 lifts each last bit
            // of an output to 7e-4 of a logit.
            EXPECT_NEAR(got[k], want[k], c.float32Tolerance * std::abs(want[k]) + 1e-6) << k;
            EXPECT_NEAR(softmaxOf(got)[k], softmaxOf(want)[k], 1e-3) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CheapConvolutionModelTest,
                         ::testing::Values(ConvolutionCase{"ScoresBFloat16Keeps", "0.5", "8.0", true, 1e-4},
                                           ConvolutionCase{"ScoresOnlyFloat32Holds", "(1.0 + 1.0 / 4096.0)", "50000.0",
                                                           false, 5e-3},
                                           ConvolutionCase{"Float32Asked", "0.5", "8.0", true, 1e-4, true}),
                         [](const auto& info) { return info.param.name; });

// A model with 20 M weights is costly: where the processor multiplies bfloat16
// natively it computes in bfloat16, close to float32 but not equal to it; elsewhere
// its scores are float32's.
TEST(ModelRuntimeTest, CostlyModelComputesInReducedPrecisionWhereNative) {
    const auto model = MLModel::load(writeModelDirWithWeight("def forward(self, x):\n"
                                                             "    a = (x[0, 0] * self.weight[:128]).sum()\n"
                                                             "    b = (x[0, 1] * self.weight[128:256]).sum()\n"
                                                             "    return torch.stack([a, b]).unsqueeze(0)",
                                                             {"a", "b"}, 20'000'000),
                                     runtimeOptions());
    auto input = MLMultiArray::create(testing::kInputShape);
    for (int64_t i = 0; i < input->count(); ++i) input->data()[i] = 0.3f + 0.01f * static_cast<float>(i % 13);
    double expected[2] = {0, 0};
    for (int row = 0; row < 2; ++row) {
        for (int m = 0; m < 128; ++m) {
            const int index = row * 128 + m;
            expected[row] += static_cast<double>(input->data()[index]) * 0.001 * (index % 97 + 1);
        }
    }
    const Pairs scores = *model->predict(*input).classLabelProbs;
    ASSERT_EQ(scores.size(), 2u);
    const double tolerance = cpuHasNativeBf16() ? 0.02 : 1e-4;
    for (int row = 0; row < 2; ++row) EXPECT_NEAR(scores[row].second, expected[row], tolerance * expected[row]) << row;
    if (cpuHasNativeBf16()) {
        EXPECT_GT(std::abs(scores[0].second - expected[0]), 1e-4 * expected[0]) << "not computed in bfloat16";
    }
}

// A costly model in float32 is frozen and its attention softmax fused before its
// first prediction: its scores stay those of the module as saved. Float32 is asked
// for in the options, which the model must keep to: where the processor multiplies
// bfloat16 natively, the process's own options would choose bfloat16.
TEST(ModelRuntimeTest, CostlyModelInFloat32AnswersAsTheModuleLoadedPlainly) {
    RuntimeOptions float32 = runtimeOptions();
    float32.reducedPrecision = false;
    const std::string dir = writeModelDirWithWeight(
        "def forward(self, x):\n"
        "    q = x[0] * self.weight[:128].reshape(1, 128)\n"
        "    weights = torch.softmax(torch.matmul(q, x[0].t()) * 0.125, -1)\n"
        "    return torch.matmul(weights, x[0]).mean(dim=0)[:2].unsqueeze(0)",
        {"a", "b"}, 20'000'000);
    const auto model = MLModel::load(dir, float32);
    torch::jit::Module plain = torch::jit::load(dir + "/model.pt");
    plain.eval();
    auto input = MLMultiArray::create(testing::kInputShape);
    for (int64_t i = 0; i < input->count(); ++i) {
        input->data()[i] = static_cast<float>((i * 7919) % 1000) / 250.0f - 2.0f;
    }
    const at::Tensor expected =
        plain.forward({at::from_blob(input->data(), testing::kInputShape, at::kFloat)}).toTensor()[0];
    for (int repeat = 0; repeat < 2; ++repeat) {
        const Pairs scores = *model->predict(*input).classLabelProbs;
        ASSERT_EQ(scores.size(), 2u);
        for (int64_t k = 0; k < 2; ++k) {
            const double want = expected[k].item<double>();
            EXPECT_NEAR(scores[static_cast<size_t>(k)].second, want, 1e-5 * std::abs(want) + 1e-7) << k;
        }
    }
}

// A model whose forward is one linear layer (weights [2, 128], seeded) averaged over
// the frames, with `weightCount` further weights that only make it large.
std::string linearModelDir(int64_t weightCount) {
    const std::string dir = makeTempSubdir("model");
    torch::jit::Module module("m");
    at::manual_seed(7);
    module.register_parameter("w", at::randn({2, 128}) * 0.1, false);
    module.register_parameter("weight", at::full({weightCount}, 0.001), false);
    module.define(
        "def forward(self, x):\n"
        "    return (torch.linear(x[0], self.w).mean(0) + self.weight[0]).unsqueeze(0)\n");
    module.save(dir + "/model.pt");
    writeTextFile(std::filesystem::path(dir) / "labels.txt", "a\nb\n");
    return dir;
}

// int8 linear layers are a costly model's: one asked for them computes in int8, close
// to float32 but not equal to it; a cheap model asked for them answers in float32.
TEST(ModelRuntimeTest, Int8LinearLayersAreACostlyModelsOnly) {
    RuntimeOptions int8 = runtimeOptions();
    int8.int8Linear = true;
    int8.reducedPrecision = false;
    auto input = MLMultiArray::create(testing::kInputShape);
    for (int64_t i = 0; i < input->count(); ++i) {
        input->data()[i] = static_cast<float>((i * 7919) % 1000) / 250.0f - 2.0f;
    }
    for (const bool costly : {true, false}) {
        SCOPED_TRACE(costly ? "costly" : "cheap");
        const std::string dir = linearModelDir(costly ? 20'000'000 : 1);
        const auto model = MLModel::load(dir, int8);
        torch::jit::Module plain = torch::jit::load(dir + "/model.pt");
        plain.eval();
        const at::Tensor expected =
            plain.forward({at::from_blob(input->data(), testing::kInputShape, at::kFloat)}).toTensor()[0];
        const Pairs scores = *model->predict(*input).classLabelProbs;
        ASSERT_EQ(scores.size(), 2u);
        const double magnitude = expected.abs().max().item<double>();
        double largestDifference = 0;
        for (int64_t k = 0; k < 2; ++k) {
            largestDifference = std::max(largestDifference,
                                         std::abs(scores[static_cast<size_t>(k)].second - expected[k].item<double>()));
        }
        if (costly) {
            EXPECT_LE(largestDifference, 0.02 * magnitude);
            EXPECT_GT(largestDifference, 1e-5 * magnitude) << "not computed in int8";
        } else {
            EXPECT_LE(largestDifference, 1e-5 * magnitude + 1e-7);
        }
    }
}

TEST(ModelRuntimeTest, UndecidedOutputIsReadFromEachPrediction) {
    // Optional[str]: the text kind shows only once forward has run.
    const auto model = MLModel::load(
        writeModelDir("def forward(self, x) -> Optional[str]:\n    return 'cello' if bool(x.sum() > 0) else None"),
        runtimeOptions());
    EXPECT_EQ(model->predict(*filledArray(1.0f)).classLabel, std::optional<std::string>("cello"));
}

}  // namespace
}  // namespace coreml
