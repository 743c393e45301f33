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

}  // namespace coreml
