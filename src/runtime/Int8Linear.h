// A costly float32 model's linear layers as int8 matrix products on oneDNN, for
// processors without native bfloat16: weights quantised once per output channel,
// each forward's activations quantised per tensor, products accumulated in 32-bit
// integers and scaled back to float32, then the bias, a GELU and a residual sum in
// the product's epilogue as the float32 layers have them (runtime/LinearEpilogue.h).
// Everything else of the model (attention, layer norms) stays float32. A base-size
// transformer's forward then reads a quarter of the weights and runs on the
// processor's integer dot products: 0.54 of its float32 time with VNNI, 0.66 with
// AVX2 kernels (2 CPUs of an AVX-512 EPYC).
#pragma once

#include <memory>

namespace torch::jit {
struct Graph;
}  // namespace torch::jit

namespace coreml {

// How many levels an activation's quantised value spans: 8 bits where the product
// has VNNI's 32-bit dot products, 7 where it sums pairs of u8×s8 products in 16 bits
// (AVX2, AVX-512 without VNNI), which two 8-bit values of 255×127 overflow.
enum class Int8Activations { sevenBit, eightBit };

// The activations oneDNN's kernels take whole on this processor, by the instruction
// set they run (DNNL_MAX_CPU_ISA holds them below the processor's): 8 bits with
// avx512_vnni or avx_vnni, else 7.
Int8Activations int8ActivationsOfThisCpu();

// Rewrites the same aten::linear layers packLinearLayers takes (runtime/PackedLinear.h:
// constant 2-d float32 weight, constant or no bias, with their GELU and residual
// sum) to coreml::int8_linear, registering the operator first. Each weight row
// becomes signed 8-bit values at a scale of its own (its largest magnitude at 127),
// here, once. Each forward maps its float32 input, over [min(x, 0), max(x, 0)], to
// unsigned values of `activations` levels (0..127 or 0..255) with a zero point, so
// that 0 is exact. Any leading shape and row count; an input with a non-finite value
// gives a non-finite output. Each input's rounding error is at most half its layer's
// input range over the levels, each weight's half its row's largest magnitude over
// 127; values on both grids come out exact up to float32 rounding.
// Returns the number of linear layers rewritten.
int quantizeLinearLayers(std::shared_ptr<torch::jit::Graph> graph, Int8Activations activations);

}  // namespace coreml
