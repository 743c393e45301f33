#include "base/Jemalloc.h"

#include <dlfcn.h>

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace coreml {
namespace {

using MallocControl = int (*)(const char*, void*, size_t*, void*, size_t);

MallocControl mallocControl() noexcept {
    static const auto control = reinterpret_cast<MallocControl>(dlsym(RTLD_DEFAULT, "mallctl"));
    return control;
}

}  // namespace

bool jemallocServesProcess() noexcept { return mallocControl() != nullptr; }

void resetThreadPeakBytes() noexcept {
    if (MallocControl control = mallocControl()) control("thread.peak.reset", nullptr, nullptr, nullptr, 0);
}

std::optional<uint64_t> threadPeakBytes() noexcept {
    MallocControl control = mallocControl();
    uint64_t peak = 0;
    size_t size = sizeof peak;
    if (control == nullptr || control("thread.peak.read", &peak, &size, nullptr, 0) != 0) return std::nullopt;
    return peak;
}

void keepThreadLargeBlocks() noexcept {
    MallocControl control = mallocControl();
    unsigned arena = 0;
    size_t size = sizeof arena;
    if (control == nullptr || control("arenas.create", &arena, &size, nullptr, 0) != 0) return;
    // jemalloc purges a freed block of 8 MiB or more at once unless its arena never
    // purges lazily freed pages: those (pages jemalloc has not used for its decay
    // time, which the system reclaims only when it needs the memory) stay.
    ssize_t never = -1;
    const std::string muzzyDecay = "arena." + std::to_string(arena) + ".muzzy_decay_ms";
    if (control(muzzyDecay.c_str(), nullptr, nullptr, &never, sizeof never) != 0) return;
    control("thread.arena", nullptr, nullptr, &arena, sizeof arena);
}

}  // namespace coreml
