#include "base/CpuInfo.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace coreml {

int usableCpuCount() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

#if defined(__x86_64__)
namespace {
// __builtin_cpu_init makes the answers valid even in a static initialiser that runs
// before the runtime's own.
bool cpuSupports(bool (*probe)()) {
    __builtin_cpu_init();
    return probe();
}
}  // namespace
#endif

bool cpuHasAvx2() noexcept {
#if defined(__x86_64__)
    static const bool available = cpuSupports([] { return __builtin_cpu_supports("avx2") != 0; });
    return available;
#else
    return false;
#endif
}

bool cpuHasAvx2AndFma() noexcept {
#if defined(__x86_64__)
    static const bool available =
        cpuSupports([] { return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0; });
    return available;
#else
    return false;
#endif
}

}  // namespace coreml
