/*
 * Reports how many CPUs this process may use and which x86-64 vector extensions it can run. Each
 * instruction-set query probes once, through a function-local static that C++ initialises
 * thread-safely, and returns the stored answer afterwards; on other architectures it returns
 * false. The CPU count is read afresh on each call, so a changed affinity mask shows in the next
 * one.
 */
#include "base/CpuInfo.h"

#include <sched.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <thread>

namespace coreml {

int usableCpuCount() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A process pinned to 4 of 16 CPUs gets 4. If the call fails, as when the kernel's mask does
    // not fit cpu_set_t, the hardware count is used, and max covers its 0 for "unknown".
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

bool cpuHasAvx512() noexcept {
#if defined(__x86_64__)
    static const bool available = cpuSupports([] {
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512vl") != 0;
    });
    return available;
#else
    return false;
#endif
}

bool cpuHasNativeBf16() noexcept {
#if defined(__x86_64__)
    static const bool available = cpuSupports([] {
        // avx512f also tells that the system saves the AVX-512 state.
        if (__builtin_cpu_supports("avx512f") == 0) return false;
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
        // Both this bit and the subleaf limit in eax must be read now, because the subleaf 1 query
        // below overwrites all four registers.
        const bool amxBf16 = (edx & (1U << 22)) != 0;
        const unsigned maxSubleaf = eax;
        bool avx512Bf16 = false;
        if (maxSubleaf >= 1 && __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) != 0) {
            avx512Bf16 = (eax & (1U << 5)) != 0;
        }
        return avx512Bf16 || amxBf16;
    });
    return available;
#else
    return false;
#endif
}

}  // namespace coreml
