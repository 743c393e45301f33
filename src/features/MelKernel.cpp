// Baseline build of the mel kernel (SSE2 on x86-64), the shared FFT twiddles and the
// run-time choice between the builds.
#include "features/MelKernel.h"

#include <atomic>
#include <cmath>
#include <numbers>

#include "base/CpuInfo.h"
#include "features/MelKernelImpl.h"

namespace coreml {

namespace PackedRealFft {
namespace {

// sin(π · num / den) with exact zeros and ones at the quadrant ends.
double sinPi(int num, int den) {
    num %= 2 * den;
    if (num == 0 || num == den) return 0.0;
    if (2 * num == den) return 1.0;
    if (2 * num == 3 * den) return -1.0;
    return std::sin(std::numbers::pi * num / den);
}

Twiddles buildTwiddles() {
    Twiddles t{};
    for (int j = 0; j < kHalf; ++j) {
        t.cos256[j] = static_cast<float>(sinPi(2 * j + kHalf / 2, kHalf));
        t.sin256[j] = static_cast<float>(sinPi(2 * j, kHalf));
        t.cosSplit[j] = static_cast<float>(sinPi(j + kHalf / 2, kHalf));
        t.sinSplit[j] = static_cast<float>(sinPi(j, kHalf));
    }
    return t;
}

}  // namespace

const Twiddles& twiddles() {
    static const Twiddles table = buildTwiddles();
    return table;
}

}  // namespace PackedRealFft

namespace melkernel {

void computeFramesSse2(const Tables& tables, const Job& job, void* scratch) { computeFramesN<4>(tables, job, scratch); }

bool avx2Available() { return cpuHasAvx2(); }

namespace {
std::atomic<bool> baselineOnly{false};
}  // namespace

void setBaselineOnly(bool value) { baselineOnly.store(value, std::memory_order_relaxed); }

void computeFrames(const Tables& tables, const Job& job, void* scratch) {
    if (avx2Available() && !baselineOnly.load(std::memory_order_relaxed)) {
        computeFramesAvx2(tables, job, scratch);
    } else {
        computeFramesSse2(tables, job, scratch);
    }
}

}  // namespace melkernel
}  // namespace coreml
