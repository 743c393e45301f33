// The Winograd kernel as a template on the vector width; included by the two
// instruction-set builds only (WinogradKernelAvx2.cpp, WinogradKernelAvx512.cpp),
// after their target switch, so each instantiates it with its own instructions.
// Everything here has internal linkage: no out-of-line function is shared between
// the builds. Vectors are GCC vector extensions, passed by reference only.
#pragma once

#include "runtime/WinogradKernel.h"

namespace coreml::winograd {
namespace {

// A struct carries the typedef because the vector size depends on the template parameter; callers
// reach it as Vectors<Lanes>::Vector. Lanes must be a power of two: 16 lanes make a vector of 64
// bytes.
template <int Lanes>
struct Vectors {
    typedef float Vector __attribute__((vector_size(Lanes * sizeof(float))));
};

template <int Lanes>
inline typename Vectors<Lanes>::Vector loadVector(const float* source) {
    typename Vectors<Lanes>::Vector v;
    // Copying bytes puts no alignment demand on source, where dereferencing a Vector pointer
    // would. Lanes floats must be readable there, even when only some of them matter.
    __builtin_memcpy(&v, source, sizeof v);
    return v;
}

template <int Lanes>
inline void storeVector(float* target, const typename Vectors<Lanes>::Vector& v) {
    // Writes Lanes floats to any float address, so a caller with less room than that has to go
    // through a buffer of its own, as transformOutputs does for its last channels.
    __builtin_memcpy(target, &v, sizeof v);
}

// Bᵀ d for one column of m + 2 inputs.
template <int TileOutputs, typename V>
inline void inputRows(const V* d, V* out) {
    // out must not overlap d, since out[1] is written before d[1] is read for the last time. The
    // order and signs of the results have to agree with outputRows and with the transformed
    // weights. For an input of all ones the six results are 0, -6, 0, 0, 0, 0, and the four of the
    // smaller tile are 0, 2, 0, 0.
    if constexpr (TileOutputs == 4) {
        out[0] = 4.0f * d[0] - 5.0f * d[2] + d[4];
        out[1] = d[3] + d[4] - 4.0f * (d[1] + d[2]);
        out[2] = 4.0f * (d[1] - d[2]) + d[4] - d[3];
        out[3] = 2.0f * (d[3] - d[1]) + d[4] - d[2];
        out[4] = 2.0f * (d[1] - d[3]) + d[4] - d[2];
        out[5] = 4.0f * d[1] - 5.0f * d[3] + d[5];
    } else {
        out[0] = d[0] - d[2];
        out[1] = d[1] + d[2];
        out[2] = d[2] - d[1];
        out[3] = d[1] - d[3];
    }
}

// Aᵀ m for m + 2 transformed values, m outputs.
template <int TileOutputs, typename V>
inline void outputRows(const V* m, V* out) {
    if constexpr (TileOutputs == 4) {
        // Points 1 and 2 and points 3 and 4 enter the outputs only as sums or differences, so
        // these four values serve all outputs: the even ones take the sums, the odd ones the
        // differences. The second pair is weighted 1, 2, 4 and 8 for outputs 0 to 3.
        const V sum12 = m[1] + m[2];
        const V difference12 = m[1] - m[2];
        const V sum34 = m[3] + m[4];
        const V difference34 = m[3] - m[4];
        out[0] = m[0] + sum12 + sum34;
        out[1] = difference12 + 2.0f * difference34;
        out[2] = sum12 + 4.0f * sum34;
        out[3] = difference12 + 8.0f * difference34 + m[5];
    } else {
        // m[3] is subtracted here because inputRows forms its last value as d[1] - d[3]; the two
        // signs must change together.
        out[0] = m[0] + m[1] + m[2];
        out[1] = m[1] - m[2] - m[3];
    }
}

// V[point][slot][channel] = (Bᵀ d B)[point] for the `count` tiles from firstTile; inputs
// outside the image count as zero.
template <int Lanes, int TileOutputs>
void transformInputs(const Layer& layer, const float* input, int64_t firstTile, int64_t count, float* transformed) {
    using V = typename Vectors<Lanes>::Vector;
    constexpr int kTileInputs = TileOutputs + 2;
    // Points lie a full block apart even when count is smaller, so a short last block keeps the
    // layout that multiplyPoints reads.
    const int64_t pointStride = layer.blockTiles * layer.inStride;
    for (int64_t slot = 0; slot < count; ++slot) {
        const int64_t tile = firstTile + slot;
        float* target = transformed + slot * layer.inStride;
        // A tile reads one input more on each side than it writes. With four outputs, tile column
        // 1 writes columns 4 to 7 and reads 3 to 8, so left is 3; tile column 0 starts at -1, in
        // the zero border.
        const int64_t top = (tile / layer.tileColumns()) * TileOutputs - 1;
        const int64_t left = (tile % layer.tileColumns()) * TileOutputs - 1;
        // Decided once per tile, so that tiles wholly within the image skip the four bounds tests
        // for each input.
        const bool inside =
            top >= 0 && left >= 0 && top + kTileInputs <= layer.height && left + kTileInputs <= layer.width;
        const float* corner = input + (top * layer.width + left) * layer.inStride;
        // Whole vectors are loaded and stored, so inStride must be a multiple of Lanes; the
        // input's pixels are inStride floats apart, padding included.
        for (int64_t channel = 0; channel < layer.inStride; channel += Lanes) {
            V d[kTileInputs][kTileInputs];
            for (int i = 0; i < kTileInputs; ++i) {
                for (int j = 0; j < kTileInputs; ++j) {
                    if (inside || (top + i >= 0 && top + i < layer.height && left + j >= 0 && left + j < layer.width)) {
                        d[i][j] = loadVector<Lanes>(corner + (i * layer.width + j) * layer.inStride + channel);
                    } else {
                        d[i][j] = V{};
                    }
                }
            }
            V line[kTileInputs];
            V rows[kTileInputs][kTileInputs];  // rows[i][j] = (Bᵀ d)[i][j]
            // The first pass works down the columns, which are not contiguous in d, so each is
            // gathered into line before the transform.
            for (int j = 0; j < kTileInputs; ++j) {
                for (int i = 0; i < kTileInputs; ++i) line[i] = d[i][j];
                V out[kTileInputs];
                inputRows<TileOutputs>(line, out);
                for (int i = 0; i < kTileInputs; ++i) rows[i][j] = out[i];
            }
            // The second pass can hand over rows[i] directly, as a row is contiguous. Point (i, j)
            // is stored as number i * kTileInputs + j, the order that the weights and
            // transformOutputs must share.
            for (int i = 0; i < kTileInputs; ++i) {
                V out[kTileInputs];
                inputRows<TileOutputs>(rows[i], out);
                for (int j = 0; j < kTileInputs; ++j) {
                    storeVector<Lanes>(target + (i * kTileInputs + j) * pointStride + channel, out[j]);
                }
            }
        }
    }
}

// Rows tiles of one point's product by two vectors of outputs, the accumulators held
// in registers.
template <int Lanes, int Rows>
inline void multiplyRows(const float* inputs, int64_t inStride, const float* weightRow, int64_t outStride,
                         float* target) {
    using V = typename Vectors<Lanes>::Vector;
    // The sums start from zero and are stored only after the last channel, so target is
    // overwritten and needs no clearing beforehand. Twelve rows take 24 accumulators, which leaves
    // few registers for low, high and the input value; raising Rows can force spills to memory.
    V sums[Rows][2] = {};
    // Each input channel has one row of weights, outStride floats long. Padding channels up to
    // inStride are multiplied as well, so their products must be zero.
    for (int64_t channel = 0; channel < inStride; ++channel, weightRow += outStride) {
        const V low = loadVector<Lanes>(weightRow);
        const V high = loadVector<Lanes>(weightRow + Lanes);
#pragma GCC unroll 16
        for (int r = 0; r < Rows; ++r) {
            const float x = inputs[r * inStride + channel];
            sums[r][0] += x * low;
            sums[r][1] += x * high;
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r) {
        storeVector<Lanes>(target + r * outStride, sums[r][0]);
        storeVector<Lanes>(target + r * outStride + Lanes, sums[r][1]);
    }
}

// The last rows of a block, fewer than a full step: one instantiation per count.
template <int Lanes, int Rows>
inline void multiplyTail(int64_t rows, const float* inputs, int64_t inStride, const float* weightRow, int64_t outStride,
                         float* target) {
    // Turns the run-time count into a template argument by counting down: with RowBlock 12 the
    // search starts at 11, and five remaining tiles reach multiplyRows<Lanes, 5> after six steps.
    // The recursion ends at Rows 0, where nothing is computed.
    if constexpr (Rows > 0) {
        if (rows == Rows) {
            multiplyRows<Lanes, Rows>(inputs, inStride, weightRow, outStride, target);
        } else {
            multiplyTail<Lanes, Rows - 1>(rows, inputs, inStride, weightRow, outStride, target);
        }
    }
}

// M[point] = V[point] × U[point] for every point: [count × inStride] by
// [inStride × outStride], RowBlock tiles by two vectors of outputs per step.
template <int Lanes, int RowBlock, int TileOutputs>
void multiplyPoints(const Layer& layer, int64_t count, const float* transformed, const float* weights,
                    float* products) {
    constexpr int kPoints = (TileOutputs + 2) * (TileOutputs + 2);
    const int64_t inStride = layer.inStride;
    const int64_t outStride = layer.outStride;
    for (int64_t point = 0; point < kPoints; ++point) {
        const float* pointInputs = transformed + point * layer.blockTiles * inStride;
        const float* pointWeights = weights + point * inStride * outStride;
        float* pointProducts = products + point * layer.blockTiles * outStride;
        // Each step covers two vectors, so outStride must be a multiple of 2 * Lanes. All tiles
        // pass through one strip of weights before the next strip is touched.
        for (int64_t output = 0; output < outStride; output += 2 * Lanes) {
            int64_t tile = 0;
            // For 30 tiles and a RowBlock of 12, full steps start at tiles 0 and 12 and the tail
            // takes the six from 24.
            for (; tile + RowBlock <= count; tile += RowBlock) {
                multiplyRows<Lanes, RowBlock>(pointInputs + tile * inStride, inStride, pointWeights + output, outStride,
                                              pointProducts + tile * outStride + output);
            }
            if (tile < count) {
                multiplyTail<Lanes, RowBlock - 1>(count - tile, pointInputs + tile * inStride, inStride,
                                                  pointWeights + output, outStride,
                                                  pointProducts + tile * outStride + output);
            }
        }
    }
}

// The block's outputs: Aᵀ m A per tile, the bias added, the rectifier applied, the
// parts inside the image stored.
template <int Lanes, int TileOutputs>
void transformOutputs(const Layer& layer, const Operands& operands, int64_t firstTile, int64_t count,
                      const float* products) {
    using V = typename Vectors<Lanes>::Vector;
    constexpr int kTileInputs = TileOutputs + 2;
    const int64_t pointStride = layer.blockTiles * layer.outStride;
    const int64_t channels = layer.outChannels;
    for (int64_t tile = firstTile; tile < firstTile + count; ++tile) {
        const float* source = products + (tile - firstTile) * layer.outStride;
        const int64_t row = (tile / layer.tileColumns()) * TileOutputs;
        const int64_t column = (tile % layer.tileColumns()) * TileOutputs;
        // Clips tiles that hang over the lower or right edge: at height 10 with four outputs, the
        // tile row starting at 8 keeps two rows.
        const int64_t rowsInside = layer.height - row < TileOutputs ? layer.height - row : TileOutputs;
        const int64_t columnsInside = layer.width - column < TileOutputs ? layer.width - column : TileOutputs;
        for (int64_t channel = 0; channel < channels; channel += Lanes) {
            V m[kTileInputs][kTileInputs];
            for (int i = 0; i < kTileInputs; ++i) {
                for (int j = 0; j < kTileInputs; ++j) {
                    m[i][j] = loadVector<Lanes>(source + (i * kTileInputs + j) * pointStride + channel);
                }
            }
            V line[kTileInputs];
            V rows[TileOutputs][kTileInputs];  // (Aᵀ m)[a][j]
            for (int j = 0; j < kTileInputs; ++j) {
                for (int i = 0; i < kTileInputs; ++i) line[i] = m[i][j];
                V out[TileOutputs];
                outputRows<TileOutputs>(line, out);
                for (int a = 0; a < TileOutputs; ++a) rows[a][j] = out[a];
            }
            const int64_t lanesInside = channels - channel < Lanes ? channels - channel : Lanes;
            // Loads a whole vector, so the bias must be readable up to outChannels rounded up to a
            // multiple of Lanes.
            const V biasVector = loadVector<Lanes>(operands.bias + channel);
            // Only the rows that will be stored go through the second pass.
            for (int64_t a = 0; a < rowsInside; ++a) {
                V out[TileOutputs];
                outputRows<TileOutputs>(rows[a], out);
                for (int64_t b = 0; b < columnsInside; ++b) {
                    V value = out[b] + biasVector;
                    if (operands.relu) value = value < 0.0f ? 0.0f : value;  // NaN stays NaN
                    // Output pixels are packed at outChannels floats, without the padding that the
                    // products carry in outStride.
                    float* target = operands.output + ((row + a) * layer.width + column + b) * channels + channel;
                    if (lanesInside == Lanes) {
                        storeVector<Lanes>(target, value);
                    } else {
                        // With 20 channels and 16 lanes the second vector has four lanes inside;
                        // storing it whole would run into the next pixel, or past the end of the
                        // output after the last one.
                        float lanes[Lanes];
                        storeVector<Lanes>(lanes, value);
                        for (int64_t l = 0; l < lanesInside; ++l) target[l] = lanes[l];
                    }
                }
            }
        }
    }
}

template <int Lanes, int RowBlock, int TileOutputs>
void convolveBlocksN(const Layer& layer, const Operands& operands, int64_t firstBlock, int64_t endBlock,
                     float* scratch) {
    constexpr int kPoints = (TileOutputs + 2) * (TileOutputs + 2);
    float* transformed = scratch;
    // scratch must hold kPoints * blockTiles * (inStride + outStride) floats, the transformed
    // inputs first. Each block overwrites it, so calls running at the same time need separate
    // scratch; their outputs do not overlap if their block ranges don't.
    float* products = scratch + kPoints * layer.blockTiles * layer.inStride;
    for (int64_t block = firstBlock; block < endBlock; ++block) {
        const int64_t firstTile = block * layer.blockTiles;
        // The last block may be short: 50 tiles in blocks of 24 leave two for block 2.
        const int64_t count =
            layer.tiles() - firstTile < layer.blockTiles ? layer.tiles() - firstTile : layer.blockTiles;
        transformInputs<Lanes, TileOutputs>(layer, operands.input, firstTile, count, transformed);
        multiplyPoints<Lanes, RowBlock, TileOutputs>(layer, count, transformed, operands.weights, products);
        transformOutputs<Lanes, TileOutputs>(layer, operands, firstTile, count, products);
    }
}

}  // namespace
}  // namespace coreml::winograd
