// The Winograd kernel's AVX-512 F build: sixteen floats per vector, twelve tiles by
// thirty-two outputs per product step (24 accumulators of 32 registers).
// Everything compiled after the target switch has internal linkage
// (runtime/WinogradKernelImpl.h), so none of these instructions reaches code shared
// with other builds; the runtime calls it only where the processor has them.
#include "runtime/WinogradKernel.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

#include "runtime/WinogradKernelImpl.h"

namespace coreml::winograd {
namespace {

void convolveBlocks4Avx512(const Layer& layer, const Operands& operands, int64_t firstBlock, int64_t endBlock,
                           float* scratch) {
    convolveBlocksN<16, 12, 4>(layer, operands, firstBlock, endBlock, scratch);
}

void convolveBlocks2Avx512(const Layer& layer, const Operands& operands, int64_t firstBlock, int64_t endBlock,
                           float* scratch) {
    convolveBlocksN<16, 12, 2>(layer, operands, firstBlock, endBlock, scratch);
}

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const Build kAvx512Build{16, 12, 2 * 16, &convolveBlocks4Avx512, &convolveBlocks2Avx512};

}  // namespace coreml::winograd
