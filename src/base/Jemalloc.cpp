#include "base/Jemalloc.h"

#include <dlfcn.h>

#include <cstddef>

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

}  // namespace coreml
