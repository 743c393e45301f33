// The attention softmax's row kernel (runtime/AttentionSoftmax.h): softmax of each
// row's values times a scale, in three passes over the row while it is in the
// first-level cache (the largest scaled value; the exponentials, kept in a row of
// float32 scratch, and their sum; the quotients), computed in float32 and rounded
// once into the row's type (to nearest even for bfloat16). A row holding a NaN, or
// whose largest value is infinite, comes out all NaN, as libtorch's does. e^x comes
// from its Taylor polynomial around the nearest multiple of ln 2: degree 5 for
// bfloat16 results (relative error under 3e-6), 7 for float32 (under 1e-8).
// Called by the runtime only; each build runs only where the processor has its
// instruction set.
#pragma once

#include <cstdint>

namespace coreml::softmax {

// One instruction-set build: rows [0, rowCount) of `length` values from `in` to
// `out` (which may be `in`), `scratch` holding `length` floats. bfloat16 values are
// their bits.
struct Build {
    void (*float32Rows)(const float* in, float* out, int64_t rowCount, int64_t length, float scale, float* scratch);
    void (*bf16Rows)(const uint16_t* in, uint16_t* out, int64_t rowCount, int64_t length, float scale, float* scratch);
};

extern const Build kAvx2Build;    // AVX2 + FMA
extern const Build kAvx512Build;  // AVX-512 F

}  // namespace coreml::softmax
