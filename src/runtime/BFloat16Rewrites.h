// Graph rewrites that put parts of a frozen graph in bfloat16, or keep them out of
// it, for the processor's native bfloat16 units.
#pragma once

#include <cstddef>

namespace torch::jit {
struct Module;
}  // namespace torch::jit

namespace coreml {

// The convolutions of a frozen graph (constant weights, top level) in bfloat16 and
// channels-last, the layout the processor's bfloat16 units read; the rectifiers and
// max pools between convolutions stay in that form, and every other use gets its
// value back in float32. What decides which frames are padding and the pooling before
// the first convolution stay float32, so the input's exact values are read as they are.
// Returns how many convolutions it rewrote.
size_t convolutionsInBFloat16(torch::jit::Module& frozen);

// Layer norms of a bfloat16 graph computed in float32: libtorch's bfloat16 layer
// norm is not vectorised (8 ms against 0.5 ms in float32 for one transformer layer's
// [1214, 768], conversions included), and float32 statistics are more exact too.
// Only layer norms with weight and bias tensors are rewritten; the result keeps
// the input's type.
void layerNormsInFloat32(torch::jit::Module& frozen);

}  // namespace coreml
