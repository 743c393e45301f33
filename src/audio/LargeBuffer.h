// Reserving large sample buffers. First touches of fresh pages dominate the cost of
// writing a signal-sized buffer (each 4 KiB page faults separately, and page faults
// are slow under virtualisation), so large reservations ask the kernel for
// transparent huge pages. Linux only; elsewhere a plain reserve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace coreml::audio {

// Reserves room for `count` floats in an empty `buffer`; large buffers are backed by
// huge pages where the kernel allows it. Throws std::bad_alloc like reserve().
inline void reserveSamples(std::vector<float>& buffer, size_t count) {
    buffer.reserve(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t hugePage = uintptr_t{2} << 20;
    const size_t bytes = buffer.capacity() * sizeof(float);
    if (bytes < 4 * hugePage) return;
    const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
    const uintptr_t alignedBegin = (begin + hugePage - 1) & ~(hugePage - 1);
    const uintptr_t alignedEnd = (begin + bytes) & ~(hugePage - 1);
    // Advice only: a refusal leaves ordinary pages, which is correct, just slower.
    if (alignedEnd > alignedBegin) {
        madvise(reinterpret_cast<void*>(alignedBegin), alignedEnd - alignedBegin, MADV_HUGEPAGE);
    }
#endif
}

}  // namespace coreml::audio
