// TorchAllocator: libtorch's CPU allocator replaced, once per process, by one that
// keeps freed blocks of kMinCachedBytes and more for reuse.
//
// A forward allocates and frees the same block sizes every time. Served by
// malloc, blocks above its mmap threshold are unmapped on free and every page is
// faulted in again on the next forward, which cost a base-size transformer more
// than half of its forward time. Reused blocks keep their pages.
//
// Contract:
// - installOnce(maxCachedBytes) must run before libtorch allocates anything whose
//   release should be cached; tensors allocated earlier keep their own deleter, so
//   installing late is safe, only less effective. Safe to call from any thread,
//   any number of times: the first call installs, with its limit; later calls do
//   nothing. The process installs it through startModelRuntime
//   (runtime/ModelRuntime.h), with RuntimeSettings::tensorCacheBytes.
// - Blocks are 64-byte aligned, as libtorch's own. Freed blocks of the same
//   rounded size are reused; the cache holds at most maxCachedBytes, and when
//   a freed block would exceed that, every cached block is returned to the system
//   first (a model swap or a one-off size does not pin memory for good).
// - Allocation and release may happen on any thread.
#pragma once

#include <cstddef>

namespace coreml::TorchAllocator {

inline constexpr std::size_t kMinCachedBytes = std::size_t{64} << 10;

void installOnce(std::size_t maxCachedBytes);

}  // namespace coreml::TorchAllocator
