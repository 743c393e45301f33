// What the processor and the scheduler offer this process. Safe on any thread.
#pragma once

namespace coreml {

// CPUs this process may run on (its affinity mask), at least 1; the hardware
// thread count when the mask cannot be read.
int usableCpuCount() noexcept;

// Instruction sets chosen at run time. The vector code of the features and the
// resampler has one baseline build that every processor runs and, on x86-64, an
// AVX2 build chosen by these; elsewhere both answer false and the baseline runs.
bool cpuHasAvx2() noexcept;
bool cpuHasAvx2AndFma() noexcept;

// Whether the processor and the system run AVX-512 (F, BW, DQ and VL), the set
// libtorch's AVX-512 kernels need.
bool cpuHasAvx512() noexcept;

// Whether the processor multiplies bfloat16 natively (AVX512_BF16 or AMX-BF16), so
// that reduced precision makes a model's matrix products faster rather than slower.
bool cpuHasNativeBf16() noexcept;

}  // namespace coreml
