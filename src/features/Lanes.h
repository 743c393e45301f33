// Lanes<N>: N analysis frames processed side by side, one frame per SIMD lane.
// Every lane runs exactly the scalar operation sequence of its own frame, so the
// results are bit-identical to a one-frame-at-a-time computation while the
// compiler emits packed instructions (GCC/Clang vector extensions). N floats
// fill one register (N = 4: SSE2, N = 8: AVX); double-precision work runs on
// the two halves of N / 2 lanes each, so that it too stays one register wide
// (wider vector types are lowered through memory by the compiler).
//
// Values of these types are passed by pointer or reference only: by-value
// passing would tie the calling convention to the instruction set.
#pragma once

#include <cstdint>

namespace coreml::lanes {

template <int N>
struct Lanes {
    typedef float Float __attribute__((vector_size(N * sizeof(float))));
    typedef float HalfFloat __attribute__((vector_size(N / 2 * sizeof(float))));
    typedef double Double __attribute__((vector_size(N / 2 * sizeof(double))));  // half the lanes
    typedef uint64_t Bits __attribute__((vector_size(N / 2 * sizeof(uint64_t))));
};

}  // namespace coreml::lanes
