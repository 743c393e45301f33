#include "engine/AllocatorArenas.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace coreml {

int allocatorArenaLimit() noexcept {
    return std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
}

void limitAllocatorArenas() noexcept {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    static std::once_flag once;
    try {
        std::call_once(once, [] {
            const char* tunables = std::getenv("GLIBC_TUNABLES");
            if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
                (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr)) {
                return;  // the user's own setting
            }
            mallopt(M_ARENA_MAX, allocatorArenaLimit());
        });
    } catch (...) {
        // call_once only throws when the system cannot synchronise; the limit is an optimisation.
    }
#endif
}

}  // namespace coreml
