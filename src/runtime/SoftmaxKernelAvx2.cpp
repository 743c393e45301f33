// The softmax row kernel's AVX2 + FMA build: eight floats per vector. Everything compiled after the
// target switch has internal linkage (runtime/SoftmaxKernelImpl.h), so none of these
// instructions reaches code shared with other builds; the runtime calls it only where
// the processor has them.
#include "runtime/SoftmaxKernel.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "runtime/SoftmaxKernelImpl.h"

namespace coreml::softmax {
namespace {

void float32RowsAvx2(const float* in, float* out, int64_t rowCount, int64_t length, float scale, float* scratch) {
    softmaxRows<8, Float32Elements<8>>(in, out, rowCount, length, scale, scratch);
}

void bf16RowsAvx2(const uint16_t* in, uint16_t* out, int64_t rowCount, int64_t length, float scale, float* scratch) {
    softmaxRows<8, Bf16Elements<8>>(in, out, rowCount, length, scale, scratch);
}

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const Build kAvx2Build{&float32RowsAvx2, &bf16RowsAvx2};

}  // namespace coreml::softmax
