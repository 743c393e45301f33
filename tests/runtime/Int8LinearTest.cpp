// The int8 linear layers: that the rewrite takes the linear layers (with their GELU
// and residual sum) the float32 packing takes and no other, that a rewritten tiny
// transformer answers within int8's error of libtorch's float32 for 7- and 8-bit
// activations and any row count, and that values on the quantisation grid come out
// exact (so the scales and the zero point are right, not merely close).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <ATen/ATen.h>
#include <torch/script.h>

#include "runtime/Int8Linear.h"
#include "support/FrozenGraphs.h"

namespace coreml {
namespace {

using testing::countOf;
using testing::kTinyWidth;
using testing::run;
using testing::tinyTransformer;

// 8-bit activations only where the kernels have VNNI: elsewhere they overflow the
// 16-bit sums, which is why the rewrite is told 7 bits there.
bool runsOnThisCpu(Int8Activations activations) {
    return activations == Int8Activations::sevenBit || int8ActivationsOfThisCpu() == Int8Activations::eightBit;
}

struct Int8Case {
    const char* name;
    const char* tail;
    Int8Activations activations;
    // Largest difference from float32 over the largest float32 magnitude. 7-bit
    // steps are twice 8-bit's; the tiny layer's outputs are sums of 16 to 40 terms.
    double relativeTolerance;
};

class Int8LinearTest : public ::testing::TestWithParam<Int8Case> {};

TEST_P(Int8LinearTest, TakesLinearLayersWithTheirEpilogueAndAnswersWithinInt8Error) {
    const Int8Case& c = GetParam();
    if (!runsOnThisCpu(c.activations)) GTEST_SKIP() << "8-bit activations overflow these kernels";
    torch::jit::Module plain = tinyTransformer(c.tail);
    torch::jit::Module quantised = torch::jit::freeze(plain);
    EXPECT_EQ(quantizeLinearLayers(quantised.get_method("forward").graph(), c.activations), 5);
    EXPECT_EQ(countOf(quantised, "aten::linear"), 0);
    EXPECT_EQ(countOf(quantised, "coreml::int8_linear"), 5);
    EXPECT_EQ(countOf(quantised, "aten::gelu"), 0);
    EXPECT_EQ(countOf(quantised, "aten::add"), 0);
    for (const int64_t rows : {7, 1, 33, 7, 0}) {
        SCOPED_TRACE("rows " + std::to_string(rows));
        const at::Tensor input = at::randn({1, rows, kTinyWidth});
        const at::Tensor expected = run(plain, input);
        const at::Tensor result = run(quantised, input);
        ASSERT_EQ(result.sizes(), expected.sizes());
        if (rows > 0) {
            const double magnitude = expected.abs().max().item<double>();
            EXPECT_LE((result - expected).abs().max().item<double>(), c.relativeTolerance * magnitude);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tails, Int8LinearTest,
    ::testing::Values(
        // qkv, proj + residual, fc1 + GELU, fc2 (its input a GELU's, mostly positive:
        // a zero point far from the middle) + residual, the head without bias.
        Int8Case{"HeadSevenBit", "return torch.linear(x, self.head_w)", Int8Activations::sevenBit, 0.04},
        Int8Case{"HeadEightBit", "return torch.linear(x, self.head_w)", Int8Activations::eightBit, 0.02},
        Int8Case{"TanhGeluSevenBit", "return torch.gelu(torch.linear(x, self.fc1_w), approximate='tanh')",
                 Int8Activations::sevenBit, 0.04},
        // A sum broadcasting a vector is added after the product.
        Int8Case{"BroadcastResidualEightBit", "return torch.linear(x, self.proj_w, self.proj_b) + self.offset",
                 Int8Activations::eightBit, 0.02}),
    [](const auto& info) { return std::string(info.param.name); });

// One layer whose weights and inputs lie on the quantisation grid: each weight row an
// integer multiple of its own scale reaching 127 steps, the input's values from its
// minimum to its maximum in whole steps (the zero point where 0 falls). The product
// of the quantised values is then the product itself, up to float32 rounding.
TEST(Int8LinearTest, ValuesOnTheQuantisationGridComeOutExact) {
    constexpr int64_t kInputs = 24;
    constexpr int64_t kOutputs = 10;
    struct Grid {
        const char* name;
        Int8Activations activations;
        int levels;
        int zeroPoint;  // where 0 falls among the levels
    };
    for (const Grid grid : {Grid{"7-bit, negative and positive", Int8Activations::sevenBit, 127, 40},
                            Grid{"8-bit, negative and positive", Int8Activations::eightBit, 255, 200},
                            Grid{"7-bit, positive only", Int8Activations::sevenBit, 127, 0},
                            Grid{"8-bit, negative only", Int8Activations::eightBit, 255, 255}}) {
        SCOPED_TRACE(grid.name);
        if (!runsOnThisCpu(grid.activations)) continue;
        at::manual_seed(5);
        const at::Tensor rowScales = at::rand({kOutputs, 1}) + 0.1;
        at::Tensor steps = at::randint(-127, 128, {kOutputs, kInputs}).to(at::kFloat);
        steps.select(1, 0).fill_(127);  // every row reaches its largest magnitude
        const at::Tensor weight = steps * rowScales;
        const at::Tensor bias = at::randn({kOutputs});
        const double inputScale = 0.03;
        at::Tensor levels = at::randint(0, grid.levels + 1, {3, 5, kInputs}).to(at::kFloat);
        levels.view({-1})[0] = 0;
        levels.view({-1})[1] = grid.levels;
        const at::Tensor input = (levels - grid.zeroPoint) * inputScale;

        torch::jit::Module module("m");
        module.register_parameter("w", weight, false);
        module.register_parameter("b", bias, false);
        module.define("def forward(self, x):\n    return torch.linear(x, self.w, self.b)\n");
        module.eval();
        torch::jit::Module quantised = torch::jit::freeze(module);
        ASSERT_EQ(quantizeLinearLayers(quantised.get_method("forward").graph(), grid.activations), 1);
        const at::Tensor expected = at::linear(input.to(at::kDouble), weight.to(at::kDouble), bias.to(at::kDouble));
        const at::Tensor result = run(quantised, input);
        EXPECT_LE((result.to(at::kDouble) - expected).abs().max().item<double>(),
                  1e-5 * expected.abs().max().item<double>());
    }
}

TEST(Int8LinearTest, NonConstantOrNonFloatWeightsStay) {
    torch::jit::Module module("m");
    module.register_parameter("w", at::randn({4, 3}).to(at::kDouble), false);
    module.define(R"(
def forward(self, x, w):
    return torch.linear(x, w) + torch.linear(x.double(), self.w).float()
)");
    module.eval();
    torch::jit::Module frozen = torch::jit::freeze(module);
    EXPECT_EQ(quantizeLinearLayers(frozen.get_method("forward").graph(), Int8Activations::sevenBit), 0);
    EXPECT_EQ(countOf(frozen, "aten::linear"), 2);
}

TEST(Int8LinearTest, NonFiniteInputGivesNonFiniteOutput) {
    torch::jit::Module module("m");
    module.register_parameter("w", at::randn({4, 3}), false);
    module.define("def forward(self, x):\n    return torch.linear(x, self.w)\n");
    module.eval();
    torch::jit::Module quantised = torch::jit::freeze(module);
    ASSERT_EQ(quantizeLinearLayers(quantised.get_method("forward").graph(), Int8Activations::eightBit), 1);
    for (const float bad : {std::nanf(""), INFINITY}) {
        at::Tensor input = at::randn({2, 3});
        input[1][2] = bad;
        EXPECT_FALSE(at::isfinite(run(quantised, input)).all().item<bool>());
    }
}

}  // namespace
}  // namespace coreml
