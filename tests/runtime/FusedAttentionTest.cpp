// The fused attention chain: which chains the rewrite takes, and that the operator
// answers as libtorch's chain within 1e-4 on a tiny transformer's permuted views,
// and exactly as the chain on inputs it leaves to libtorch (bfloat16, broadcast
// batch dimensions).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <torch/script.h>

#include "runtime/AttentionSoftmax.h"
#include "runtime/FusedAttention.h"
#include "support/FrozenGraphs.h"

namespace coreml {
namespace {

using testing::countOf;

struct Rewritten {
    torch::jit::Module plain;
    torch::jit::Module fused;
    int chains = 0;
};

Rewritten rewritten(const std::string& forward) {
    torch::jit::Module module("m");
    module.define(forward + "\n");
    module.eval();
    Rewritten result{module, torch::jit::freeze(module)};
    fuseAttentionSoftmax(result.fused.get_method("forward").graph());
    result.chains = fuseAttentionChains(result.fused.get_method("forward").graph());
    return result;
}

at::Tensor run(torch::jit::Module& module, const std::vector<c10::IValue>& inputs) {
    c10::InferenceMode inferenceMode;
    return module.forward(inputs).toTensor();
}

// A transformer's attention on qkv [b, n, 3 * 2 * 8]: two heads of 8, the views of a permute.
constexpr const char* kAttention = R"(
def forward(self, x):
    b, n, c = x.shape
    qkv = x.reshape(b, n, 3, 2, 8).permute(2, 0, 3, 1, 4)
    q, k, v = qkv[0], qkv[1], qkv[2]
    a = ((q @ k.transpose(-2, -1)) * 0.35).softmax(dim=-1)
    return (a @ v).transpose(1, 2).reshape(b, n, 16))";

TEST(FusedAttentionTest, AnswersAsTheChainOnPermutedViews) {
    Rewritten r = rewritten(kAttention);
    ASSERT_EQ(r.chains, 1);
    EXPECT_EQ(countOf(r.fused, "aten::matmul"), 0);
    EXPECT_EQ(countOf(r.fused, "coreml::scaled_softmax"), 0);
    at::manual_seed(5);
    for (const int64_t tokens : {1, 7, 33, 7}) {
        SCOPED_TRACE("tokens " + std::to_string(tokens));
        const at::Tensor x = at::randn({2, tokens, 48}) * 2;
        EXPECT_LE((run(r.fused, {x}) - run(r.plain, {x})).abs().max().item<double>(), 1e-4);
    }
}

struct ChainCase {
    const char* name;
    const char* forward;
    int chains;
};

class FusedAttentionRewriteTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(FusedAttentionRewriteTest, TakesOnlyWholeChains) {
    const ChainCase& c = GetParam();
    Rewritten r = rewritten(c.forward);
    EXPECT_EQ(r.chains, c.chains);
    EXPECT_EQ(countOf(r.fused, "coreml::fused_attention"), c.chains);
    at::manual_seed(6);
    const at::Tensor q = at::randn({3, 5, 4});
    const at::Tensor k = at::randn({3, 6, 4});
    const at::Tensor v = at::randn({3, 6, 2});
    EXPECT_LE((run(r.fused, {q, k, v}) - run(r.plain, {q, k, v})).abs().max().item<double>(), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, FusedAttentionRewriteTest,
    ::testing::Values(
        ChainCase{"ThreeDimensional",
                  "def forward(self, q, k, v):\n    return torch.softmax(q @ k.transpose(-1, -2) / 2.0, -1) @ v", 1},
        ChainCase{"Unscaled", "def forward(self, q, k, v):\n    return torch.softmax(q @ k.transpose(-2, -1), -1) @ v",
                  1},
        ChainCase{"ScoresReadTwice",
                  "def forward(self, q, k, v):\n    s = q @ k.transpose(-2, -1)\n    return (torch.softmax(s, -1) @ v) "
                  "+ s.sum()",
                  0},
        ChainCase{
            "WeightsReadTwice",
            "def forward(self, q, k, v):\n    a = torch.softmax(q @ k.transpose(-2, -1), -1)\n    return (a @ v) + "
            "a.sum()",
            0},
        ChainCase{"OtherTranspose",
                  "def forward(self, q, k, v):\n    return torch.softmax(q @ k.permute([0, 2, 1]), -1) @ v", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FusedAttentionTest, InputsLeftToLibtorchGiveTheChainsAnswer) {
    Rewritten r =
        rewritten("def forward(self, q, k, v):\n    return torch.softmax((q @ k.transpose(-2, -1)) * 0.5, -1) @ v");
    ASSERT_EQ(r.chains, 1);
    at::manual_seed(8);
    const auto expected = [](const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
        return at::matmul(scaledSoftmax(at::matmul(q, k.transpose(-2, -1)), 0.5), v);
    };
    // bfloat16; batch dimensions that broadcast; two-dimensional.
    const std::vector<std::array<at::Tensor, 3>> cases{
        {at::randn({2, 5, 4}).to(at::kBFloat16), at::randn({2, 6, 4}).to(at::kBFloat16),
         at::randn({2, 6, 3}).to(at::kBFloat16)},
        {at::randn({2, 5, 4}), at::randn({1, 6, 4}), at::randn({1, 6, 3})},
        {at::randn({5, 4}), at::randn({6, 4}), at::randn({6, 3})}};
    for (const auto& [q, k, v] : cases) {
        EXPECT_TRUE(at::equal(run(r.fused, {q, k, v}), expected(q, k, v)));
    }
}

}  // namespace
}  // namespace coreml
