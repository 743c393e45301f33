// A costly float32 model's linear layers on oneDNN's matrix product, with its weights
// packed once in the layout oneDNN's kernels read and the bias, a GELU or a residual
// sum that follows computed in the product's epilogue, while each output block is
// still in the cache. libtorch 1.13 hands aten::linear to its BLAS, whose kernels
// are the processor's widest only where it knows the processor (Debian's OpenBLAS
// runs AVX2 kernels on an AVX-512 EPYC), then adds the bias, the GELU and the
// residual in passes of their own; oneDNN (which libtorch already links) picks its
// kernels by instruction set and uses the calling thread's OpenMP team.
#pragma once

#include <memory>

namespace torch::jit {
struct Graph;
}  // namespace torch::jit

namespace coreml {

// Rewrites each aten::linear of `graph` (top level) whose weight is a constant 2-d
// float32 tensor and whose bias is a constant float32 tensor of its output size or
// None to coreml::packed_linear, which holds the weights and bias (packed at its first
// forward, for the row count it sees) and reads a float32 input of any leading
// shape. The product's own consumer joins it where it is its only reader:
// aten::gelu (erf or tanh form) of the product, then aten::add of the product (or
// of its GELU) and another tensor with alpha 1 (the residual; one of another shape
// is added after, broadcasting as aten::add does), as runtime/LinearEpilogue.h
// matches them. Registers the operator first.
// Results are float32 matrix products accumulated in a different order than
// libtorch's: within a few units in the last place of each output's magnitude.
// Returns the number of linear layers rewritten.
int packLinearLayers(std::shared_ptr<torch::jit::Graph> graph);

}  // namespace coreml
