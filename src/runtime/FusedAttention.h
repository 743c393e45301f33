// A costly float32 model's attention chain, softmax(q kᵀ × scale) v, as one operator:
// both products as oneDNN batched matrix products over every head at once (its
// threads spread over the heads and rows, reading q, k and v where the graph's
// permute left them, the scale taken into the first product), the fused softmax
// (runtime/AttentionSoftmax.h) between them. libtorch 1.13 runs each product as a
// loop over the heads, each one a BLAS call across the threads, and scales in a pass
// of its own.
#pragma once

#include <memory>

namespace torch::jit {
struct Graph;
}  // namespace torch::jit

namespace coreml {

// Rewrites each aten::matmul(coreml::scaled_softmax(aten::matmul(q, k.transpose(-2, -1)),
// scale), v) of `graph` (top level; the fused softmax of fuseAttentionSoftmax, each
// intermediate read only by the next step) to coreml::fused_attention(q, k, v, scale).
// Registers that operator first. It computes float32 inputs of equal batch dimensions
// (at least one) as above, each output within a few units in the last place of its
// magnitude of libtorch's, and anything else with libtorch's operators, as the chain
// did. Returns the number of chains rewritten.
int fuseAttentionChains(std::shared_ptr<torch::jit::Graph> graph);

}  // namespace coreml
