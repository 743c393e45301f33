// What jemalloc tells of the process, where the program links it (the release programs
// do; a sanitizer build keeps the C library's allocator). Found at run time, so the
// layers that ask need no link to it. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace coreml {

// True when jemalloc, not the C library, serves malloc.
bool jemallocServesProcess() noexcept;

// Starts the calling thread's count of the most bytes it holds at once.
void resetThreadPeakBytes() noexcept;

// The most bytes the calling thread held at once since resetThreadPeakBytes; empty
// without jemalloc.
std::optional<uint64_t> threadPeakBytes() noexcept;

// Moves the calling thread's allocations to an arena of its own, which keeps freed
// blocks of every size mapped for jemalloc's decay time (10 s), then hands them to the
// system lazily (reclaimed only when it needs the memory). By default jemalloc
// returns a freed block of 8 MiB or more to the system at once: a base-size
// transformer's forward (attention scores of 70 MB, activations of 4-15 MB) then
// faulted its largest blocks in afresh, a third of its float32 time. Call once per
// thread; does nothing without jemalloc.
void keepThreadLargeBlocks() noexcept;

}  // namespace coreml
