// 3×3 convolutions of a frozen graph by Winograd's minimal filtering
// (runtime/WinogradKernel.h): a quarter to a half of the multiplications of libtorch's
// direct convolution, which on a processor without native bfloat16 is the whole cost of
// a small convolutional network. Results are float32 and differ from the direct form
// by rounding only.
#pragma once

#include <memory>

#include "base/RuntimeSettings.h"

namespace torch::jit {
struct Graph;
}  // namespace torch::jit

namespace coreml {

// The operator the rewrite puts in place of a convolution.
inline constexpr const char* kWinogradOperator = "coreml::winograd_conv3x3";

// Rewrites each aten::conv2d of `graph`'s top level with a constant float32 weight
// [out, in, 3, 3], a constant bias or none, stride 1,
// padding 1, dilation 1 and one group to coreml::winograd_conv3x3, taking in a
// rectifier (aten::relu or relu_) that alone reads its result. The operator takes
// float32 input of any memory format and returns channels-last float32; other input
// types get libtorch's convolution. `kernels` is the build the operator runs
// (RuntimeOptions::convolutionKernels); with none, or one the processor lacks, nothing
// is rewritten. Registers the operator first. Returns the number of convolutions
// rewritten.
int winogradConvolutions(const std::shared_ptr<torch::jit::Graph>& graph, VectorKernels kernels);

}  // namespace coreml
