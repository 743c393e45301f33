/*
 * Tunes glibc's malloc through mallopt, once per process under a once_flag; each setting the
 * environment already names is skipped on its own.
 */
#include "engine/AllocatorSettings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace coreml {

// hardware_concurrency() may return 0 when the count is unknown, which gives 2 here.
int allocatorArenaLimit() noexcept { return std::max(2, static_cast<int>(std::thread::hardware_concurrency())); }

void applyAllocatorSettings() noexcept {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    static std::once_flag once;
    try {
        std::call_once(once, [] {
            const char* tunables = std::getenv("GLIBC_TUNABLES");
            // The tunable is matched as a substring, so "glibc.malloc.arena_max=4" counts as set
            // by the user.
            auto userSets = [tunables](const char* variable, const char* tunable) {
                return std::getenv(variable) != nullptr ||
                       (tunables != nullptr && std::strstr(tunables, tunable) != nullptr);
            };
            if (!userSets("MALLOC_ARENA_MAX", "arena_max")) mallopt(M_ARENA_MAX, allocatorArenaLimit());
            // Setting a threshold explicitly also stops glibc from adjusting the mmap threshold as
            // blocks are freed.
            if (!userSets("MALLOC_MMAP_THRESHOLD_", "mmap_threshold")) mallopt(M_MMAP_THRESHOLD, 32 << 20);
            if (!userSets("MALLOC_TRIM_THRESHOLD_", "trim_threshold")) mallopt(M_TRIM_THRESHOLD, 256 << 20);
            if (!userSets("MALLOC_TOP_PAD_", "top_pad")) mallopt(M_TOP_PAD, 16 << 20);
        });
    } catch (...) {
        // call_once only throws when the system cannot synchronise; the settings are an optimisation.
    }
#endif
}

}  // namespace coreml
