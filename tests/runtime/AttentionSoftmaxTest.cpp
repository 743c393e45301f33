// The fused attention softmax: which softmaxes a graph rewrite takes, and that the
// rewritten graph gives softmax(x * scale) to bfloat16 or float32 rounding, with libtorch's
// NaN rows, on rows of every length the vector loop splits differently.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <torch/script.h>

#include "base/CpuInfo.h"
#include "base/RuntimeSettings.h"
#include "runtime/AttentionSoftmax.h"
#include "runtime/SoftmaxKernel.h"
#include "runtime/TorchAllocator.h"
#include "support/FrozenGraphs.h"

namespace coreml {
namespace {

using testing::countOf;
using testing::run;

// A frozen module with `forward` (attributes become constants, as in the graphs the
// rewrite is made for; its buffer `four` holds a zero-dimensional tensor) and the number of
// softmaxes fused in its graph.
struct Fused {
    torch::jit::Module module;
    int rewritten = 0;
};

Fused fusedModule(const std::string& forward) {
    TorchAllocator::installOnce(RuntimeSettings::current().tensorCacheBytes);
    torch::jit::Module module("m");
    module.register_buffer("four", at::scalar_tensor(4.0));
    module.define(forward + "\n");
    module.eval();
    Fused fused{torch::jit::freeze(module)};
    fused.rewritten = fuseAttentionSoftmax(fused.module.get_method("forward").graph());
    return fused;
}

// bfloat16: within the rounding of its result (8 bits after the point) of the exact
// value. float32: at least as exact as libtorch's float32 scaling and softmax, in
// the largest error relative to the exact value (an exponential's error grows
// with its argument's size, so no fixed relative bound fits every row).
void expectSoftmaxOf(const at::Tensor& result, const at::Tensor& input, double scale) {
    ASSERT_EQ(result.scalar_type(), input.scalar_type());
    const at::Tensor exact = at::softmax(input.to(at::kDouble) * scale, -1);
    const at::Tensor error = (result.to(at::kDouble) - exact).abs();
    if (input.scalar_type() == at::kBFloat16) {
        EXPECT_TRUE(at::all(error <= exact * (1.0 / 256) + 1e-30).item<bool>())
            << "largest error " << error.max().item<double>();
        return;
    }
    const at::Tensor theirs = at::softmax(input * scale, -1).to(at::kDouble);
    const at::Tensor kept = exact > 1e-30;
    const double ourRelative = (error / exact).masked_select(kept).max().item<double>();
    const double theirRelative = ((theirs - exact).abs() / exact).masked_select(kept).max().item<double>();
    EXPECT_LE(ourRelative, theirRelative * 1.25 + 1e-7);
}

struct RewriteCase {
    const char* name;
    const char* forward;
    int rewritten;
    double scale;  // of the softmax the forward computes
    int multipliesLeft;
};

class AttentionSoftmaxRewriteTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(AttentionSoftmaxRewriteTest, FusesLastDimensionSoftmaxesAndTheirConstantScale) {
    const RewriteCase& c = GetParam();
    Fused fused = fusedModule(c.forward);
    EXPECT_EQ(fused.rewritten, c.rewritten);
    EXPECT_EQ(countOf(fused.module, "coreml::scaled_softmax"), c.rewritten);
    EXPECT_EQ(countOf(fused.module, "aten::mul") + countOf(fused.module, "aten::div"), c.multipliesLeft);
    at::manual_seed(7);
    const at::Tensor input = (at::randn({2, 3, 37}) * 4).to(at::kBFloat16);
    const at::Tensor result = run(fused.module, input);
    if (c.rewritten == 0) {
        EXPECT_TRUE(at::equal(result, at::softmax(input * c.scale, 1))) << "left as it was";
    } else {
        expectSoftmaxOf(result, input, c.scale);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, AttentionSoftmaxRewriteTest,
    ::testing::Values(
        RewriteCase{"ProductByConstant", "def forward(self, x):\n    return torch.softmax(x * 0.125, -1)", 1, 0.125, 0},
        RewriteCase{"ConstantTimesTensor", "def forward(self, x):\n    return torch.softmax(0.5 * x, -1)", 1, 0.5, 0},
        RewriteCase{"QuotientByConstant", "def forward(self, x):\n    return torch.softmax(x / 8.0, -1)", 1, 0.125, 0},
        RewriteCase{"QuotientByTensorConstant", "def forward(self, x):\n    return torch.softmax(x / self.four, -1)", 1,
                    0.25, 0},
        RewriteCase{"FactorOfOneStays", "def forward(self, x):\n    return torch.softmax(x * 1.0, -1)", 1, 1.0, 1},
        RewriteCase{"Unscaled", "def forward(self, x):\n    return torch.softmax(x, -1)", 1, 1.0, 0},
        RewriteCase{"ProductReadTwice",
                    "def forward(self, x):\n    y = x * 2.0\n    return torch.softmax(y, -1) + y * 0.0", 1, 2.0, 2},
        RewriteCase{
            "TwoSoftmaxes",
            "def forward(self, x):\n    return (torch.softmax(x * 0.25, -1) + torch.softmax(x / 4.0, -1)) * 0.5", 2,
            0.25, 1},
        RewriteCase{"OtherDimension", "def forward(self, x):\n    return torch.softmax(x, 1)", 0, 1.0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AttentionSoftmaxTest, SoftmaxWithADtypeIsLeftAlone) {
    Fused fused = fusedModule("def forward(self, x):\n    return torch.softmax(x * 0.5, -1, 6)");
    EXPECT_EQ(fused.rewritten, 0);
    EXPECT_EQ(countOf(fused.module, "aten::softmax"), 1);
}

TEST(AttentionSoftmaxTest, EveryRowLengthLayoutAndTypeGivesTheSoftmax) {
    Fused fused = fusedModule("def forward(self, x):\n    return torch.softmax(x * 0.125, -1)");
    at::manual_seed(11);
    for (const at::ScalarType type : {at::kBFloat16, at::kFloat}) {
        // Lengths around the 16- and 32-lane steps, and a transformer's 1214 columns.
        for (const int64_t length : {1, 15, 16, 17, 31, 32, 33, 48, 1214}) {
            const at::Tensor input = (at::randn({3, 40, length}) * 20).to(type);
            SCOPED_TRACE(std::string(c10::toString(type)) + " " + std::to_string(length));
            expectSoftmaxOf(run(fused.module, input), input, 0.125);
            // A transposed (non-contiguous) view is read as its values.
            const at::Tensor transposed = input.transpose(0, 1);
            expectSoftmaxOf(run(fused.module, transposed), transposed, 0.125);
        }
    }
}

TEST(AttentionSoftmaxTest, InfinitiesAndNaNsGiveLibtorchsRows) {
    Fused fused = fusedModule("def forward(self, x):\n    return torch.softmax(x * 0.5, -1)");
    const double inf = INFINITY;
    for (const at::ScalarType type : {at::kBFloat16, at::kFloat}) {
        SCOPED_TRACE(c10::toString(type));
        const at::Tensor input =
            at::tensor(
                std::vector<double>{
                    1,    -inf, 3,    -inf, 0,    2,    1,    1,    1,    1, 1, 1, 1, 1, 1, 1, 1, 1,  // -inf entries
                    1,    2,    NAN,  4,    5,    6,    7,    8,    9,    1, 2, 3, 4, 5, 6, 7, 8, 9,  // a NaN
                    -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf,                             // all -inf
                    -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf,                             //
                    1,    inf,  3,    4,    5,    6,    7,    8,    9,    1, 2, 3, 4, 5, 6, 7, 8, 9,  // +inf
                })
                .reshape({4, 18})
                .to(type);
        const at::Tensor result = run(fused.module, input).to(at::kDouble);
        const at::Tensor expected = at::softmax(input.to(at::kDouble) * 0.5, -1);
        EXPECT_TRUE(at::equal(at::isnan(result), at::isnan(expected)));
        EXPECT_EQ(at::isnan(result).sum().item<int64_t>(), 3 * 18);
        const at::Tensor finiteRow = result[0];
        EXPECT_EQ(finiteRow[1].item<double>(), 0.0);
        EXPECT_NEAR(finiteRow.sum().item<double>(), 1.0, 0.02);
        expectSoftmaxOf(run(fused.module, input.slice(0, 0, 1)), input.slice(0, 0, 1), 0.5);
    }
}

// Each instruction-set build of the row kernel the processor runs (the operator uses
// the widest), on rows around its vector steps, in place too, and on libtorch's NaN rows.
TEST(SoftmaxKernelTest, EveryBuildTheProcessorRunsGivesTheSoftmax) {
    std::vector<std::pair<const char*, const softmax::Build*>> builds;
    if (cpuHasAvx2AndFma()) builds.emplace_back("avx2", &softmax::kAvx2Build);
    if (cpuHasAvx512()) builds.emplace_back("avx512", &softmax::kAvx512Build);
    if (builds.empty()) GTEST_SKIP() << "the processor runs neither build";
    at::manual_seed(12);
    const auto run = [](const softmax::Build& build, const at::Tensor& in, at::Tensor& out, float scale) {
        std::vector<float> scratch(static_cast<size_t>(in.size(-1)));
        if (in.scalar_type() == at::kFloat) {
            build.float32Rows(in.data_ptr<float>(), out.data_ptr<float>(), in.size(0), in.size(1), scale,
                              scratch.data());
        } else {
            build.bf16Rows(reinterpret_cast<const uint16_t*>(in.data_ptr<at::BFloat16>()),
                           reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>()), in.size(0), in.size(1), scale,
                           scratch.data());
        }
    };
    for (const auto& [name, build] : builds) {
        for (const at::ScalarType type : {at::kFloat, at::kBFloat16}) {
            for (const int64_t length : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 1214}) {
                SCOPED_TRACE(std::string(name) + " " + c10::toString(type) + " " + std::to_string(length));
                const at::Tensor input = (at::randn({6, length}) * 20).to(type);
                at::Tensor result = at::empty_like(input);
                run(*build, input, result, 0.125f);
                expectSoftmaxOf(result, input, 0.125);
                at::Tensor inPlace = input.clone();
                run(*build, inPlace, inPlace, 0.125f);
                EXPECT_TRUE(at::equal(inPlace, result));
            }
            const double inf = INFINITY;
            at::Tensor special =
                at::tensor(
                    std::vector<double>{1,    NAN,  3,    4,    5,    6,    7,    8,    9,    1,    2,     // a NaN
                                        -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf,  // all -inf
                                        1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   inf,   // +inf
                                        1,    -inf, 3,    4,    5,    6,    7,    8,    9,    10,   0})
                    .reshape({4, 11})
                    .to(type);
            at::Tensor result = at::empty_like(special);
            run(*build, special, result, 0.5f);
            EXPECT_EQ(at::isnan(result).sum().item<int64_t>(), 3 * 11);
            EXPECT_EQ(result[3][1].item<double>(), 0.0);
            expectSoftmaxOf(result.slice(0, 3, 4), special.slice(0, 3, 4), 0.5);
        }
    }
}

}  // namespace
}  // namespace coreml
