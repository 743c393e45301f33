// AVX2 build of the mel kernel: eight frames per step. Everything this file
// compiles after the target switch is kernel code with internal linkage, so no
// AVX instruction can leak into code shared with the baseline build. Called
// only when the processor has AVX2 (MelKernel.cpp decides). No FMA is enabled:
// fused products would round differently from the baseline build.
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>  // before the switch: the intrinsics carry their own targets
#endif

#if defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define COREML_MEL_AVX2 1
#endif

#include "features/MelKernelImpl.h"

namespace coreml::melkernel {

void computeFramesAvx2(const Tables& tables, const Job& job, void* scratch) {
#if defined(COREML_MEL_AVX2)
    computeFramesN<8>(tables, job, scratch);
#else
    computeFramesSse2(tables, job, scratch);
#endif
}

}  // namespace coreml::melkernel

#if defined(COREML_MEL_AVX2)
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
