// AllocatorSettings: the C library allocator's settings for a long-running helper,
// applied once per process.
//
// - Arenas: glibc creates up to 8 per-thread heaps per CPU, each keeping the
//   high-water mark of what its threads freed, so with a pool of up to 64 workers
//   the memory kept would grow with the number of threads that ever classified.
//   Limited to one per hardware thread (at least 2), threads share arenas and reuse
//   each other's freed memory.
// - Thresholds: blocks up to 32 MiB come from the heap rather than from mmap, and
//   up to 256 MiB of freed heap is kept before it is returned to the system. Every
//   file allocates and frees buffers of a few hundred kilobytes to a few megabytes
//   (decoded batches, the padded last chunk, resampler output); served by mmap, each
//   was unmapped on free and faulted in page by page on the next file. Larger
//   blocks (the signal of a long recording) still go back to the system when freed.
//
// applyAllocatorSettings() sets each once per process (later calls do nothing) and
// leaves a setting alone when the user gives it (MALLOC_ARENA_MAX,
// MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, MALLOC_TOP_PAD_ or GLIBC_TUNABLES).
// Any thread may call it; it should run before the worker threads start. Elsewhere
// than glibc it does nothing.
#pragma once

namespace coreml {

// max(2, hardware threads).
int allocatorArenaLimit() noexcept;

void applyAllocatorSettings() noexcept;

}  // namespace coreml
