// The softmax row kernel as a template on the vector width; included by the two
// instruction-set builds only (SoftmaxKernelAvx2.cpp, SoftmaxKernelAvx512.cpp), after
// their target switch, so each instantiates it with its own instructions. Everything
// here has internal linkage. Vectors are GCC vector extensions; a row's last partial
// vector goes through a padded copy.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/SoftmaxKernel.h"

namespace coreml::softmax {
namespace {

template <int Lanes>
struct Vectors {
    typedef float Float __attribute__((vector_size(Lanes * sizeof(float))));
    typedef int32_t Int __attribute__((vector_size(Lanes * sizeof(int32_t))));
    typedef uint32_t Bits __attribute__((vector_size(Lanes * sizeof(uint32_t))));
    typedef uint16_t Half __attribute__((vector_size(Lanes * sizeof(uint16_t))));
};

// The two element types the kernel reads and writes: float32 and bfloat16 (its bits).
template <int Lanes>
struct Float32Elements {
    using Element = float;
    using Float = typename Vectors<Lanes>::Float;
    static constexpr int kExpDegree = 7;
    static constexpr Element kNaN = NAN;
    static Float load(const Element* source) {
        Float v;
        std::memcpy(&v, source, sizeof v);
        return v;
    }
    static void store(Element* target, const Float& v) { std::memcpy(target, &v, sizeof v); }
};

template <int Lanes>
struct Bf16Elements {
    using Element = uint16_t;
    using Float = typename Vectors<Lanes>::Float;
    using Bits = typename Vectors<Lanes>::Bits;
    using Half = typename Vectors<Lanes>::Half;
    static constexpr int kExpDegree = 5;
    static constexpr Element kNaN = 0x7FC0;
    static Float load(const Element* source) {
        Half half;
        std::memcpy(&half, source, sizeof half);
        return reinterpret_cast<Float>(__builtin_convertvector(half, Bits) << 16);
    }
    // Rounded to the nearest bfloat16, ties to even (values here are never NaN).
    static void store(Element* target, const Float& v) {
        Bits bits = reinterpret_cast<Bits>(v);
        bits += ((bits >> 16) & 1U) + 0x7FFFU;
        const Half half = __builtin_convertvector(bits >> 16, Half);
        std::memcpy(target, &half, sizeof half);
    }
};

// e^x for x <= 0 (a NaN stays NaN): x = n ln 2 + r with n the nearest integer (by the
// 1.5 × 2^23 rounding trick) and |r| <= ln 2 / 2, e^r by its Taylor polynomial, 2^n as
// two normal powers of two (n reaches -150, below the smallest normal exponent).
template <int Degree, typename Float, typename Int>
inline Float expNonPositive(Float x) {
    static_assert(Degree == 5 || Degree == 7);
    // Below this e^x is under the smallest float; the comparison keeps a NaN.
    x = x < -104.0f ? Float{} - 104.0f : x;
    const Float rounding = Float{} + 12582912.0f;
    const Float n = (x * 1.44269504088896341f + rounding) - rounding;
    const Float r = x - n * 0.693147180559945309f;
    Float p;
    if constexpr (Degree == 7) {
        p = Float{} + 1.0f / 5040.0f;
        p = p * r + 1.0f / 720.0f;
        p = p * r + 1.0f / 120.0f;
    } else {
        p = Float{} + 1.0f / 120.0f;
    }
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    // A NaN's n converts to some integer; its p is NaN already.
    const Int whole = __builtin_convertvector(n, Int);
    const Int half = whole / 2;
    const Float first = reinterpret_cast<Float>((half + 127) << 23);
    const Float second = reinterpret_cast<Float>((whole - half + 127) << 23);
    return p * first * second;
}

template <int Lanes, typename Float>
inline float largestOf(const Float& v) {
    float largest = v[0];
    for (int i = 1; i < Lanes; ++i) largest = largest > v[i] ? largest : v[i];
    return largest;
}

template <int Lanes, typename Float>
inline float sumOf(const Float& v) {
    float sum = 0;
    for (int i = 0; i < Lanes; ++i) sum += v[i];
    return sum;
}

template <int Lanes, typename Elements>
void softmaxRows(const typename Elements::Element* in, typename Elements::Element* out, int64_t rowCount,
                 int64_t length, float scale, float* scratch) {
    using Element = typename Elements::Element;
    using Float = typename Vectors<Lanes>::Float;
    using Int = typename Vectors<Lanes>::Int;
    constexpr int kDegree = Elements::kExpDegree;
    const int64_t whole = length / Lanes * Lanes;  // values in whole vectors
    const int64_t left = length - whole;
    Element padded[Lanes];
    for (int64_t row = 0; row < rowCount; ++row, in += length, out += length) {
        // The partial vector, padded with the row's first value (it changes no maximum).
        Float tail{};
        if (left > 0) {
            for (int i = 0; i < Lanes; ++i) padded[i] = in[i < left ? whole + i : 0];
            tail = Elements::load(padded) * scale;
        }
        Float largest[2] = {Float{} - INFINITY, Float{} - INFINITY};
        int64_t i = 0;
        for (; i + 2 * Lanes <= length; i += 2 * Lanes) {
            const Float a = Elements::load(in + i) * scale;
            const Float b = Elements::load(in + i + Lanes) * scale;
            largest[0] = largest[0] > a ? largest[0] : a;
            largest[1] = largest[1] > b ? largest[1] : b;
        }
        for (; i < whole; i += Lanes) {
            const Float a = Elements::load(in + i) * scale;
            largest[0] = largest[0] > a ? largest[0] : a;
        }
        if (left > 0) largest[1] = largest[1] > tail ? largest[1] : tail;
        const float rowMax = largestOf<Lanes>(largest[0] > largest[1] ? largest[0] : largest[1]);
        // Two sums, so that consecutive steps do not wait for each other's addition.
        Float sums[2] = {Float{}, Float{}};
        for (i = 0; i + 2 * Lanes <= length; i += 2 * Lanes) {
            const Float a = expNonPositive<kDegree, Float, Int>(Elements::load(in + i) * scale - rowMax);
            const Float b = expNonPositive<kDegree, Float, Int>(Elements::load(in + i + Lanes) * scale - rowMax);
            std::memcpy(scratch + i, &a, sizeof a);
            std::memcpy(scratch + i + Lanes, &b, sizeof b);
            sums[0] += a;
            sums[1] += b;
        }
        for (; i < whole; i += Lanes) {
            const Float a = expNonPositive<kDegree, Float, Int>(Elements::load(in + i) * scale - rowMax);
            std::memcpy(scratch + i, &a, sizeof a);
            sums[0] += a;
        }
        float sum = sumOf<Lanes>(sums[0] + sums[1]);
        float tailExp[Lanes];
        if (left > 0) {
            const Float a = expNonPositive<kDegree, Float, Int>(tail - rowMax);
            std::memcpy(tailExp, &a, sizeof a);
            for (int k = 0; k < left; ++k) sum += tailExp[k];
        }
        // A NaN anywhere in the row reaches the sum; an infinite largest value
        // leaves no finite shift.
        if (!std::isfinite(sum) || !std::isfinite(rowMax)) {
            for (int64_t k = 0; k < length; ++k) out[k] = Elements::kNaN;
            continue;
        }
        const float inverse = 1.0f / sum;
        for (i = 0; i < whole; i += Lanes) {
            Float e;
            std::memcpy(&e, scratch + i, sizeof e);
            Elements::store(out + i, e * inverse);
        }
        if (left > 0) {
            Float e;
            std::memcpy(&e, tailExp, sizeof e);
            Elements::store(padded, e * inverse);
            for (int k = 0; k < left; ++k) out[whole + k] = padded[k];
        }
    }
}

}  // namespace
}  // namespace coreml::softmax
