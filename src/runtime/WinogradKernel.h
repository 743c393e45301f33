// The element work of a 3×3 convolution (stride 1, padding 1) by Winograd's minimal
// filtering: each block of m × m outputs (a tile) is computed from the (m + 2)² inputs
// around it as (m + 2)² independent channel products. F(4×4, 3×3) (m = 4, 36 products)
// needs a quarter of the direct form's multiplications and four times its weights;
// F(2×2, 3×3) (m = 2, 16 products) 4/9 of them and 16/9 of the weights. The transforms
// are those of Lavin and Gray (points 0, ±1, ±2, and 0, ±1); in float32 a result
// differs from the direct sum by a few units in the last place of the layer's largest
// values.
//
// Layouts (floats, innermost last):
//   input          [height][width][inStride], zero in channels ≥ inChannels
//   weights        [(m + 2)²][inStride][outStride], zero in padding
//   bias           [outStride], zero in padding (and without a bias)
//   output         [height][width][outChannels]
// Called by the runtime only (runtime/WinogradConvolution.h); each build runs only
// where the processor has its instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coreml::winograd {

struct Layer {
    int64_t tileOutputs = 4;  // m: 4 or 2
    int64_t height = 0;
    int64_t width = 0;
    int64_t inChannels = 0;
    int64_t outChannels = 0;
    int64_t inStride = 0;    // inChannels rounded up to the build's lanes
    int64_t outStride = 0;   // outChannels rounded up to the build's column block
    int64_t blockTiles = 0;  // tiles transformed and multiplied together

    int64_t tileInputs() const { return tileOutputs + 2; }
    int64_t points() const { return tileInputs() * tileInputs(); }
    int64_t tileRows() const { return (height + tileOutputs - 1) / tileOutputs; }
    int64_t tileColumns() const { return (width + tileOutputs - 1) / tileOutputs; }
    int64_t tiles() const { return tileRows() * tileColumns(); }
    int64_t blocks() const { return (tiles() + blockTiles - 1) / blockTiles; }
    // Floats of working memory one caller of convolveBlocks needs.
    int64_t scratchFloats() const { return points() * blockTiles * (inStride + outStride); }
};

struct Operands {
    const float* input = nullptr;
    const float* weights = nullptr;
    const float* bias = nullptr;
    bool relu = false;  // max(0, ·) applied to each output
    float* output = nullptr;
};

// One instruction-set build: its vector width and its kernels (F(4×4, 3×3) and
// F(2×2, 3×3)) over blocks [firstBlock, endBlock) of blockTiles tiles each (in
// row-major tile order).
struct Build {
    int64_t lanes;        // floats per vector
    int64_t rowBlock;     // tiles one product step computes
    int64_t columnBlock;  // output channels one product step computes
    using Kernel = void (*)(const Layer& layer, const Operands& operands, int64_t firstBlock, int64_t endBlock,
                            float* scratch);
    Kernel convolveBlocks4;
    Kernel convolveBlocks2;
};

extern const Build kAvx2Build;    // AVX2 + FMA
extern const Build kAvx512Build;  // AVX-512 F

}  // namespace coreml::winograd
