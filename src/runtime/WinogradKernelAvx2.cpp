// The Winograd kernel's AVX2 + FMA build: eight floats per vector, six tiles by
// sixteen outputs per product step (twelve accumulators of sixteen registers).
// Everything compiled after the target switch has internal linkage
// (runtime/WinogradKernelImpl.h), so none of these instructions reaches code shared
// with other builds; the runtime calls it only where the processor has them.
#include "runtime/WinogradKernel.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "runtime/WinogradKernelImpl.h"

namespace coreml::winograd {
namespace {

void convolveBlocks4Avx2(const Layer& layer, const Operands& operands, int64_t firstBlock, int64_t endBlock,
                         float* scratch) {
    convolveBlocksN<8, 6, 4>(layer, operands, firstBlock, endBlock, scratch);
}

void convolveBlocks2Avx2(const Layer& layer, const Operands& operands, int64_t firstBlock, int64_t endBlock,
                         float* scratch) {
    convolveBlocksN<8, 6, 2>(layer, operands, firstBlock, endBlock, scratch);
}

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const Build kAvx2Build{8, 6, 2 * 8, &convolveBlocks4Avx2, &convolveBlocks2Avx2};

}  // namespace coreml::winograd
