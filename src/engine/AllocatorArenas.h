// AllocatorArenas: bounds the C library allocator's arenas, the per-thread heaps
// that glibc creates up to 8 per CPU. Each arena keeps the high-water mark of what
// its threads freed (model activations, feature arrays, decoder buffers), so with a
// pool of up to 64 workers the memory kept grows with the number of threads that
// ever classified, not with the work in flight. Limited to one arena per hardware
// thread (at least 2), threads share arenas and reuse each other's freed memory.
//
// limitAllocatorArenas() applies the limit once per process (later calls do nothing)
// and leaves it alone when MALLOC_ARENA_MAX or a GLIBC_TUNABLES arena setting is
// given. Any thread may call it; it should run before the worker threads start.
// Elsewhere than glibc it does nothing.
#pragma once

namespace coreml {

// max(2, hardware threads).
int allocatorArenaLimit() noexcept;

void limitAllocatorArenas() noexcept;

}  // namespace coreml
