// Lanes<N>: N analysis frames processed side by side, one frame per SIMD lane.
// Every lane runs exactly the scalar operation sequence of its own frame, so the
// results are bit-identical to a one-frame-at-a-time computation while the
// compiler emits packed instructions (GCC/Clang vector extensions). N = 4 fills
// an SSE2 register of floats, N = 8 an AVX one.
//
// Values of these types are passed by pointer or reference only: by-value
// passing would tie the calling convention to the instruction set.
#pragma once

#include <cstdint>

namespace coreml::lanes {

template <int N>
struct Lanes {
    typedef float Float __attribute__((vector_size(N * sizeof(float))));
    typedef double Double __attribute__((vector_size(N * sizeof(double))));
    typedef uint64_t Bits __attribute__((vector_size(N * sizeof(uint64_t))));
};

}  // namespace coreml::lanes
