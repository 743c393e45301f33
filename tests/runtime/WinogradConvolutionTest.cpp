// Winograd convolutions: which convolutions of a frozen graph the rewrite takes, and
// that the rewritten graph computes the convolution (and its rectifier) to float32
// rounding on every shape the tiling and the vector loops split differently.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <torch/script.h>

#include "base/RuntimeSettings.h"
#include "runtime/TorchAllocator.h"
#include "runtime/WinogradConvolution.h"

namespace coreml {
namespace {

// Builds a scripted module around a given weight and bias, freezes it, lets the rewrite replace
// convolutions in its graph and keeps the module with the count of those taken. The shape cases
// run such a module and measure its error against libtorch's convolution in double. The rewrite
// cases check the count alone, and the last two tests run graphs where a second reader or the
// input's type matters. Tests that need the kernels skip where the settings offer none.
struct Rewritten {
    torch::jit::Module module;
    int convolutions = 0;
};

// A frozen module holding `weight` and `bias` (null: none) with the given forward.
Rewritten rewrittenModule(const std::string& forward, const at::Tensor& weight, const at::Tensor& bias) {
    // Comes before the rewrite and the forwards, so both run with the allocator in place.
    TorchAllocator::installOnce(RuntimeSettings::current().tensorCacheBytes);
    torch::jit::Module module("m");
    module.register_parameter("weight", weight, false);
    if (bias.defined()) {
        module.register_parameter("bias", bias, false);
    } else {
        // The script names `self.bias` in either case, so a missing bias must still exist as an
        // attribute: an optional tensor holding None.
        module.register_attribute("bias", c10::OptionalType::create(c10::TensorType::get()), c10::IValue());
    }
    module.define(forward + "\n");
    // `freeze` refuses a module in training mode, so this has to come first.
    module.eval();
    Rewritten rewritten{torch::jit::freeze(module)};
    // Needs the frozen graph, where weight and bias have become constants. The graph is changed in
    // place, so a later forward of this module runs the rewritten one.
    rewritten.convolutions = winogradConvolutions(rewritten.module.get_method("forward").graph(),
                                                  RuntimeSettings::current().convolutionKernels);
    return rewritten;
}

at::Tensor run(torch::jit::Module& module, const at::Tensor& input) {
    c10::InferenceMode inferenceMode;
    return module.forward({input}).toTensor();
}

// The arguments after the bias are stride, padding, dilation and groups; with a 3x3 weight and
// padding 1 the output keeps the input's height and width.
const std::string kConvolutionRelu = R"(
def forward(self, x):
    return torch.relu(torch.conv2d(x, self.weight, self.bias, [1, 1], [1, 1], [1, 1], 1)))";

const std::string kConvolution = R"(
def forward(self, x):
    return torch.conv2d(x, self.weight, self.bias, [1, 1], [1, 1], [1, 1], 1))";

struct Shape {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in its suite.
    const char* name;
    int64_t batch, inChannels, outChannels, height, width;
    bool bias, relu;
};

class WinogradShapes : public ::testing::TestWithParam<Shape> {};

// Against the direct sum in double: each output within a few dozen units of float32
// rounding of the sum of its products' sizes (the transforms' points ±2 and 1/24 cost
// some bits against the direct form's one rounding per product).
TEST_P(WinogradShapes, ComputeTheConvolution) {
    if (RuntimeSettings::current().convolutionKernels == VectorKernels::none) GTEST_SKIP() << "no AVX2 and FMA";
    const Shape& shape = GetParam();
    at::manual_seed(7);
    const at::Tensor weight = at::randn({shape.outChannels, shape.inChannels, 3, 3}) * 0.2;
    // An undefined tensor stands for no bias, both in `rewrittenModule` and in `at::conv2d`.
    const at::Tensor bias = shape.bias ? at::randn({shape.outChannels}) : at::Tensor();
    Rewritten rewritten = rewrittenModule(shape.relu ? kConvolutionRelu : kConvolution, weight, bias);
    // Had the rewrite taken nothing, the rest would compare libtorch with itself and pass.
    ASSERT_EQ(rewritten.convolutions, 1);
    const at::Tensor input = at::randn({shape.batch, shape.inChannels, shape.height, shape.width});
    const at::Tensor result = run(rewritten.module, input);
    at::Tensor exact = at::conv2d(input.to(at::kDouble), weight.to(at::kDouble),
                                  shape.bias ? bias.to(at::kDouble) : at::Tensor(), {1, 1}, {1, 1});
    // The rectifier cannot widen the distance between two values, so the bound below holds with or
    // without it.
    if (shape.relu) exact = at::relu(exact);
    ASSERT_EQ(result.sizes(), exact.sizes());
    ASSERT_EQ(result.scalar_type(), at::kFloat);
    // Each output's error against the sum of its products' sizes, |x| * |w|.
    const at::Tensor sizes = at::conv2d(input.abs().to(at::kDouble), weight.abs().to(at::kDouble),
                                        shape.bias ? bias.abs().to(at::kDouble) : at::Tensor(), {1, 1}, {1, 1});
    // Dividing by the sizes, not by the result, keeps outputs near zero from failing where large
    // products cancel: 100 - 99.999 may carry the rounding of 200. The small term avoids 0/0 when
    // all products are zero.
    const double relative = ((result.to(at::kDouble) - exact).abs() / (sizes + 1e-30)).max().item<double>();
    // 1.2e-7 is about the float32 epsilon, 2^-23, so the limit is near 7.7e-6.
    EXPECT_LE(relative, 64 * 1.2e-7);
    if (shape.relu) {
        EXPECT_GE(result.min().item<double>(), 0.0);
    }
}

// Heights and widths that are not multiples of 4 leave part tiles: 9 x 11 is two whole tiles and 1
// row by two whole tiles and 3 columns, and a width of 3 has no whole tile at all. Channel counts
// such as 13 and 7 do not fill vectors of eight floats. Batches of 2 and 3 show that images do not
// mix.
INSTANTIATE_TEST_SUITE_P(Shapes, WinogradShapes,
                         ::testing::Values(Shape{"OneTile", 1, 8, 16, 4, 4, true, true},
                                           Shape{"OneInputChannel", 1, 1, 32, 20, 12, true, true},
                                           Shape{"WholeBlocks", 1, 32, 32, 64, 32, true, true},
                                           Shape{"PartTilesAndLanes", 1, 13, 7, 9, 11, false, false},
                                           Shape{"NarrowImage", 1, 64, 96, 10, 3, true, false},
                                           Shape{"WideChannelsSmallTiles", 1, 192, 192, 32, 4, true, true},
                                           Shape{"SmallTilesPartTiles", 2, 160, 136, 7, 5, true, false},
                                           Shape{"Batch", 3, 24, 40, 17, 6, false, true}),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// `expected` is the number of convolutions the rewrite should take: 0 for those left to libtorch,
// 1 for the case that is taken although its result has two readers.
struct Untouched {
    const char* name;
    const char* forward;
    // The weight's second dimension, which is channels per group: the grouped case has 8 here for
    // an input of 16 channels in 2 groups.
    int64_t inChannels;
    int expected;
};

class WinogradRewrite : public ::testing::TestWithParam<Untouched> {};

// What the kernels do not compute stays libtorch's convolution, with its result.
TEST_P(WinogradRewrite, TakesOnlyWhatTheKernelsCompute) {
    if (RuntimeSettings::current().convolutionKernels == VectorKernels::none) GTEST_SKIP() << "no AVX2 and FMA";
    const Untouched& c = GetParam();
    at::manual_seed(3);
    const at::Tensor weight = at::randn({16, c.inChannels, 3, 3});
    // The graph is only rewritten, not run, so no input of a fitting shape is needed.
    Rewritten rewritten = rewrittenModule(c.forward, weight, at::randn({16}));
    EXPECT_EQ(rewritten.convolutions, c.expected);
}

// The first four cases each change one argument of a convolution that would otherwise be taken. In
// the fifth the weight depends on the input, so it is no constant when the graph is rewritten.
INSTANTIATE_TEST_SUITE_P(Cases, WinogradRewrite,
                         ::testing::Values(Untouched{"Stride2", R"(
def forward(self, x):
    return torch.conv2d(x, self.weight, self.bias, [2, 2], [1, 1], [1, 1], 1))",
                                                     16, 0},
                                           Untouched{"NoPadding", R"(
def forward(self, x):
    return torch.conv2d(x, self.weight, self.bias, [1, 1], [0, 0], [1, 1], 1))",
                                                     16, 0},
                                           Untouched{"Dilated", R"(
def forward(self, x):
    return torch.conv2d(x, self.weight, self.bias, [1, 1], [1, 1], [2, 2], 1))",
                                                     16, 0},
                                           Untouched{"Grouped", R"(
def forward(self, x):
    return torch.conv2d(x, self.weight, self.bias, [1, 1], [1, 1], [1, 1], 2))",
                                                     8, 0},
                                           Untouched{"WeightFromInput", R"(
def forward(self, x):
    return torch.conv2d(x, self.weight * x.mean(), self.bias, [1, 1], [1, 1], [1, 1], 1))",
                                                     16, 0},
                                           Untouched{"ResultReadTwice", R"(
def forward(self, x):
    y = torch.conv2d(x, self.weight, self.bias, [1, 1], [1, 1], [1, 1], 1)
    return torch.relu(y) + y)",
                                                     16, 1}),
                         [](const ::testing::TestParamInfo<Untouched>& info) { return std::string(info.param.name); });

// A convolution whose result a rectifier and something else read keeps its negative
// values for the other reader.
TEST(WinogradRewriteUse, ResultReadTwiceKeepsItsSign) {
    if (RuntimeSettings::current().convolutionKernels == VectorKernels::none) GTEST_SKIP() << "no AVX2 and FMA";
    at::manual_seed(5);
    const at::Tensor weight = at::randn({16, 16, 3, 3});
    const at::Tensor bias = at::randn({16});
    // Where y is -1 the sum is 0 + -1 = -1; with the rectifier merged into the convolution both
    // readers would see 0 and the sum would be 0. Positive values would not tell the two apart.
    Rewritten rewritten = rewrittenModule(R"(
def forward(self, x):
    y = torch.conv2d(x, self.weight, self.bias, [1, 1], [1, 1], [1, 1], 1)
    return torch.relu(y) + y)",
                                          weight, bias);
    const at::Tensor input = at::randn({1, 16, 8, 8});
    const at::Tensor direct = at::conv2d(input, weight, bias, {1, 1}, {1, 1});
    EXPECT_TRUE(at::allclose(run(rewritten.module, input), at::relu(direct) + direct, 1e-4, 1e-4));
}

// Input the kernels do not read (double) gets libtorch's convolution.
TEST(WinogradRewriteUse, OtherInputTypesGetLibtorchsConvolution) {
    if (RuntimeSettings::current().convolutionKernels == VectorKernels::none) GTEST_SKIP() << "no AVX2 and FMA";
    at::manual_seed(9);
    const at::Tensor weight = at::randn({16, 16, 3, 3});
    Rewritten rewritten = rewrittenModule(kConvolutionRelu, weight, at::Tensor());
    // The convolution is taken although the input will be double, so the choice between kernel and
    // libtorch falls when the forward runs.
    ASSERT_EQ(rewritten.convolutions, 1);
    const at::Tensor input = at::randn({1, 16, 5, 7}, at::kDouble);
    const at::Tensor result = run(rewritten.module, input);
    EXPECT_EQ(result.scalar_type(), at::kDouble);
    // The weight is float32 and `conv2d` wants input and weight of one type, so the reference
    // widens the weight.
    EXPECT_TRUE(at::allclose(result, at::relu(at::conv2d(input, weight.to(at::kDouble), {}, {1, 1}, {1, 1}))));
}

}  // namespace
}  // namespace coreml
