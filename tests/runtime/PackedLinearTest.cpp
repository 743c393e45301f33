// The packed linear layers: which linear layers, GELUs and residual sums the rewrite
// takes into oneDNN's product, and that a rewritten tiny transformer answers as
// libtorch does within 1e-4, for inputs of any row count.
#include <gtest/gtest.h>

#include <string>

#include <ATen/ATen.h>
#include <torch/script.h>

#include "runtime/PackedLinear.h"
#include "support/FrozenGraphs.h"

namespace coreml {
namespace {

using testing::countOf;
using testing::kTinyWidth;
using testing::run;
using testing::tinyTransformer;

struct TailCase {
    const char* name;
    const char* tail;
    int rewritten;  // linear layers
    int addsLeft;   // aten::add the products did not take
    int gelusLeft;
};

class PackedLinearTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(PackedLinearTest, TakesLinearLayersWithTheirGeluAndResidualAndAnswersAsLibtorch) {
    const TailCase& c = GetParam();
    torch::jit::Module plain = tinyTransformer(c.tail);
    torch::jit::Module packed = torch::jit::freeze(plain);
    EXPECT_EQ(packLinearLayers(packed.get_method("forward").graph()), c.rewritten);
    EXPECT_EQ(countOf(packed, "aten::linear"), 0);
    EXPECT_EQ(countOf(packed, "coreml::packed_linear"), c.rewritten);
    EXPECT_EQ(countOf(packed, "aten::add"), c.addsLeft);
    EXPECT_EQ(countOf(packed, "aten::gelu"), c.gelusLeft);
    // Row counts that split oneDNN's blocks differently, the same one twice (its
    // product made once), and none at all.
    for (const int64_t rows : {7, 1, 33, 7, 0}) {
        SCOPED_TRACE("rows " + std::to_string(rows));
        const at::Tensor input = at::randn({1, rows, kTinyWidth});
        const at::Tensor expected = run(plain, input);
        const at::Tensor result = run(packed, input);
        ASSERT_EQ(result.sizes(), expected.sizes());
        if (rows > 0) {
            EXPECT_LE((result - expected).abs().max().item<double>(), 1e-4);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tails, PackedLinearTest,
    ::testing::Values(
        // qkv, proj + residual, fc1 + GELU, fc2 + residual, the head.
        TailCase{"HeadWithoutBias", "return torch.linear(x, self.head_w)", 5, 0, 0},
        // A sum broadcasting a vector is added after the product, as aten::add does.
        TailCase{"BroadcastResidual", "return torch.linear(x, self.proj_w, self.proj_b) + self.offset", 5, 0, 0},
        // A product read twice keeps its reader's add; one scaled by alpha 2 too.
        TailCase{"ProductReadTwice", "y = torch.linear(x, self.proj_w)\n    return y + y", 5, 1, 0},
        TailCase{"SumWithAlpha", "return torch.add(x, torch.linear(x, self.proj_w), alpha=2)", 5, 1, 0},
        TailCase{"TanhGelu", "return torch.gelu(torch.linear(x, self.fc1_w), approximate='tanh')", 5, 0, 0},
        // A GELU whose product is also read elsewhere stays a GELU.
        TailCase{"GeluOfAProductReadTwice", "y = torch.linear(x, self.fc1_w)\n    return torch.gelu(y) * y", 5, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackedLinearTest, NonConstantOrNonFloatWeightsStay) {
    torch::jit::Module module("m");
    module.register_parameter("w", at::randn({4, 3}).to(at::kDouble), false);
    module.define(R"(
def forward(self, x, w):
    return torch.linear(x, w) + torch.linear(x.double(), self.w).float()
)");
    module.eval();
    torch::jit::Module frozen = torch::jit::freeze(module);
    EXPECT_EQ(packLinearLayers(frozen.get_method("forward").graph()), 0);
    EXPECT_EQ(countOf(frozen, "aten::linear"), 2);
}

}  // namespace
}  // namespace coreml
