// A transformer's attention softmax in one pass: softmax over the last dimension,
// with a constant scaling of its input fused in (the weights softmax(q kᵀ × scale)).
// libtorch scales the scores in a pass of its own before its softmax, and its
// bfloat16 softmax converts element by element: together about a quarter of a
// base-size transformer's bfloat16 forward, and a seventh of its float32 one. This
// one reads each row once into float32, computes in float32 and rounds each result
// once (to nearest even for bfloat16), so it is at least as exact as the two
// operators it replaces.
#pragma once

#include <memory>

#include <ATen/core/Tensor.h>

namespace torch::jit {
struct Graph;
}  // namespace torch::jit

namespace coreml {

// Rewrites each softmax over the last dimension in `graph` and its nested blocks
// (aten::softmax with dim -1 and no dtype) to coreml::scaled_softmax(x, scale): of
// x * c or c * x (scale c) and of x / c (scale 1 / c), c a constant number or
// zero-dimensional tensor other than 0 and 1 and the product read by the softmax
// alone, and of anything else with scale 1. Registers that operator first. The
// operator runs the fused kernel (runtime/SoftmaxKernel.h) on a bfloat16 or float32
// tensor where the processor runs AVX-512 (F, BW, DQ, VL) or AVX2 and FMA, and
// computes softmax(x * scale) with libtorch's kernels otherwise. A row holding a NaN,
// or whose largest value is infinite, comes out all NaN, as libtorch's does.
// Returns the number of softmaxes rewritten.
int fuseAttentionSoftmax(std::shared_ptr<torch::jit::Graph> graph);

// What the operator computes: softmax(input * scale) over the last dimension, in the
// input's type, in parallel over the rows on the calling thread's team.
at::Tensor scaledSoftmax(const at::Tensor& input, double scale);

}  // namespace coreml
