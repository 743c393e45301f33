// The mel kernel as a template on the number of frames per step; included by
// the two kernel builds only (MelKernel.cpp, MelKernelAvx2.cpp). Only templates
// and internal-linkage code live here, so the two instruction-set builds never
// share an out-of-line function. A template takes the instruction set in force
// where it is defined: the AVX2 build must include this header (and
// PackedRealFft.h) after its target switch, and no other file may instantiate
// the 8-lane kernel or transform.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "features/Lanes.h"
#include "features/MelKernel.h"
#include "features/PackedRealFft.h"

namespace coreml::melkernel {
namespace {

// ln x for positive finite normal x in every lane, < 1 ulp: the classic
// fdlibm reduction x = 2^k · m, m in [√2/2, √2), and ln m = 2 atanh(f / (2 + f))
// by a degree-14 odd polynomial. Ours because glibc's scalar log took 0.75 ms
// of the 1 ms budget for the 128k values of a chunk; this runs in lanes.
template <int N>
inline void logLanes(const typename lanes::Lanes<N>::Double& x, typename lanes::Lanes<N>::Double& out) {
    using D = typename lanes::Lanes<N>::Double;
    using U = typename lanes::Lanes<N>::Bits;
    constexpr double ln2Hi = 6.93147180369123816490e-01;
    constexpr double ln2Lo = 1.90821492927058770002e-10;
    constexpr double lg1 = 6.666666666666735130e-01;
    constexpr double lg2 = 3.999999999940941908e-01;
    constexpr double lg3 = 2.857142874366239149e-01;
    constexpr double lg4 = 2.222219843214978396e-01;
    constexpr double lg5 = 1.818357216161805012e-01;
    constexpr double lg6 = 1.531383769920937332e-01;
    constexpr double lg7 = 1.479819860511658591e-01;

    const U bits = __builtin_bit_cast(U, x);
    U high = (bits >> 32) + (0x3ff00000 - 0x3fe6a09e);
    const U biasedExp = high >> 20;
    high = (high & 0x000fffff) + 0x3fe6a09e;
    const D m = __builtin_bit_cast(D, (high << 32) | (bits & 0xffffffffu));
    // 2^52 + e read as a double is exactly e past the 2^52 offset.
    const D k = __builtin_bit_cast(D, biasedExp | 0x4330000000000000u) - (4503599627370496.0 + 1023.0);

    const D f = m - 1.0;
    const D hfsq = 0.5 * f * f;
    const D s = f / (2.0 + f);
    const D z = s * s;
    const D w = z * z;
    const D t1 = w * (lg2 + w * (lg4 + w * lg6));
    const D t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    const D r = t2 + t1;
    out = s * (hfsq + r) + k * ln2Lo - hfsq + f + k * ln2Hi;
}

template <int N>
struct Scratch {
    using F = typename lanes::Lanes<N>::Float;
    using D = typename lanes::Lanes<N>::Double;
    F raw[kWinSize];
    F re[kDftSize / 2];
    F im[kDftSize / 2];
    F tmpRe[kDftSize / 2];
    F tmpIm[kDftSize / 2];
    D power[2][kBins];  // lanes 0 .. N/2-1, then N/2 .. N-1
    F mel[kBands];
};

// Float lanes <-> two halves of double lanes. The conversions use the x86
// intrinsics: GCC lowers __builtin_convertvector between these widths in
// 2-lane pieces, which made the pre-emphasis the costliest step.
template <int N>
inline void widen(const typename lanes::Lanes<N>::Float& v, typename lanes::Lanes<N>::Double& low,
                  typename lanes::Lanes<N>::Double& high) {
    using D = typename lanes::Lanes<N>::Double;
#if defined(__x86_64__)
    if constexpr (N == 8) {
        low = D(_mm256_cvtps_pd(_mm256_castps256_ps128(v)));
        high = D(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    } else {
        static_assert(N == 4);
        low = D(_mm_cvtps_pd(v));
        high = D(_mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
#else
    if constexpr (N == 8) {
        low = __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), D);
        high = __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), D);
    } else {
        low = __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1), D);
        high = __builtin_convertvector(__builtin_shufflevector(v, v, 2, 3), D);
    }
#endif
}

template <int N>
inline void narrow(const typename lanes::Lanes<N>::Double& low, const typename lanes::Lanes<N>::Double& high,
                   typename lanes::Lanes<N>::Float& v) {
    using F = typename lanes::Lanes<N>::Float;
#if defined(__x86_64__)
    if constexpr (N == 8) {
        v = F(_mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low)), _mm256_cvtpd_ps(high), 1));
    } else {
        v = F(_mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
    }
#else
    using H = typename lanes::Lanes<N>::HalfFloat;
    const H lowF = __builtin_convertvector(low, H);
    const H highF = __builtin_convertvector(high, H);
    if constexpr (N == 8) {
        v = __builtin_shufflevector(lowF, highF, 0, 1, 2, 3, 4, 5, 6, 7);
    } else {
        v = __builtin_shufflevector(lowF, highF, 0, 1, 2, 3);
    }
#endif
}

// In-register transpose of a square block: W vectors of W elements in, their
// columns out (its own inverse). W = 8 or 4 (floats), 4 or 2 (doubles).
template <typename V, int W>
inline void transposeBlock(const V* in, V* out) {
    if constexpr (W == 8) {
        V t[8], u[8];
        for (int p = 0; p < 8; p += 2) {
            t[p] = __builtin_shufflevector(in[p], in[p + 1], 0, 8, 1, 9, 4, 12, 5, 13);
            t[p + 1] = __builtin_shufflevector(in[p], in[p + 1], 2, 10, 3, 11, 6, 14, 7, 15);
        }
        for (int p = 0; p < 8; p += 4) {
            u[p] = __builtin_shufflevector(t[p], t[p + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[p + 1] = __builtin_shufflevector(t[p], t[p + 2], 2, 3, 10, 11, 6, 7, 14, 15);
            u[p + 2] = __builtin_shufflevector(t[p + 1], t[p + 3], 0, 1, 8, 9, 4, 5, 12, 13);
            u[p + 3] = __builtin_shufflevector(t[p + 1], t[p + 3], 2, 3, 10, 11, 6, 7, 14, 15);
        }
        for (int p = 0; p < 4; ++p) {
            out[p] = __builtin_shufflevector(u[p], u[p + 4], 0, 1, 2, 3, 8, 9, 10, 11);
            out[p + 4] = __builtin_shufflevector(u[p], u[p + 4], 4, 5, 6, 7, 12, 13, 14, 15);
        }
    } else if constexpr (W == 4) {
        const V t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 1, 5);
        const V t1 = __builtin_shufflevector(in[0], in[1], 2, 6, 3, 7);
        const V t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 1, 5);
        const V t3 = __builtin_shufflevector(in[2], in[3], 2, 6, 3, 7);
        out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        out[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        out[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    } else {
        static_assert(W == 2);
        const V a = in[0], b = in[1];
        out[0] = __builtin_shufflevector(a, b, 0, 2);
        out[1] = __builtin_shufflevector(a, b, 1, 3);
    }
}

template <typename V, typename T>
inline void loadUnaligned(V& v, const T* from) {
    __builtin_memcpy(&v, from, sizeof v);
}

template <typename V, typename T>
inline void storeUnaligned(T* to, const V& v) {
    __builtin_memcpy(to, &v, sizeof v);
}

using recipe::kLogFloor;
using recipe::kLogOffset;
using recipe::kLogScale;
using recipe::kPreemphasis;
constexpr double kFirstSampleGain = 1.0 - kPreemphasis;  // 0.030000000000000027

// Power spectrum of one frame (512 floats) by the direct DFT, double precision.
inline void directPower(const double* dft, const float* x, double* power) {
    auto dot = [&](int row) {
        const double* basis = dft + static_cast<std::ptrdiff_t>(row) * kDftSize;
        double sum = 0.0;
        for (int j = 0; j < kDftSize; ++j) sum += static_cast<double>(x[j]) * basis[j];
        return sum;
    };
    const double first = dot(0);
    const double last = dot(kDftSize - 1);
    power[0] = first * first;
    power[kBins - 1] = last * last;
    for (int k = 1; k < kBins - 1; ++k) {
        const double c = dot(2 * k - 1);
        const double s = dot(2 * k);
        power[k] = c * c + s * s;
    }
}

// Mel energy of one band over the whole dense row, k increasing: the
// reference sum, used for frames whose spectrum holds Inf or NaN (where the
// zero weights outside the band matter: 0 · Inf is NaN).
inline double denseBandEnergy(const float* bandWeights, const double* power) {
    double energy = 0.0;
    for (int k = 0; k < kBins; ++k) energy += power[k] * static_cast<double>(bandWeights[k]);
    return energy;
}

inline double normalisedLog(double energy) {
    if (energy < kLogFloor) energy = kLogFloor;
    return recipe::normalisedLogMel(__builtin_log(energy));
}

// Sparse band energy of lane `lane` of one half, in the vector code's order.
template <int N>
inline double laneBandEnergy(const Band& band, const double* weights, const typename lanes::Lanes<N>::Double* power,
                             int lane) {
    double energy = 0.0;
    for (int i = 0; i < band.count; ++i) energy += power[band.first + i][lane] * weights[band.offset + i];
    return energy;
}

// One step of the kernel: frames first .. first+valid-1 of a job, one per lane.
struct Step {
    int32_t first;  // frame of lane 0
    int valid;      // lanes holding a frame (the rest are zero)
};

template <int N>
using LaneMask = decltype(typename lanes::Lanes<N>::Float{} < typename lanes::Lanes<N>::Float{});

// Raw frames into lanes; a short last frame and unused lanes are zero. Returns (in
// `mean`) their mean, the sum over 400 even for a short frame, taken in float, j
// increasing.
template <int N>
inline void loadFrames(const Job& job, const Step& step, Scratch<N>& sc, typename lanes::Lanes<N>::Float& mean) {
    using F = typename lanes::Lanes<N>::Float;
    const int64_t firstStart = static_cast<int64_t>(step.first) * kHop;
    F sum = {};
    if (step.valid == N && firstStart + (N - 1) * kHop + kWinSize <= job.length) {
        for (int j = 0; j < kWinSize; j += N) {
            F rows[N];
            for (int l = 0; l < N; ++l) loadUnaligned(rows[l], job.samples + firstStart + l * kHop + j);
            transposeBlock<F, N>(rows, sc.raw + j);
            for (int c = 0; c < N; ++c) sum += sc.raw[j + c];
        }
    } else {
        for (int l = 0; l < N; ++l) {
            const int64_t start = firstStart + l * kHop;
            int64_t n = 0;
            if (l < step.valid) n = job.length - start < kWinSize ? job.length - start : kWinSize;
            const float* src = job.samples + start;
            for (int64_t j = 0; j < n; ++j) sc.raw[j][l] = src[j];
            for (int64_t j = n; j < kWinSize; ++j) sc.raw[j][l] = 0.0f;
        }
        for (int j = 0; j < kWinSize; ++j) sum += sc.raw[j];
    }
    mean = sum / static_cast<float>(kWinSize);
}

// Mean removal in float, pre-emphasis in double stored as float, then the window in
// float. The result replaces raw (each raw value is read before it is overwritten)
// and is also split into even samples (re) and odd ones (im), the packed FFT layout.
template <int N>
inline void emphasiseAndWindow(const Tables& tables, const typename lanes::Lanes<N>::Float& mean, Scratch<N>& sc) {
    using F = typename lanes::Lanes<N>::Float;
    using D = typename lanes::Lanes<N>::Double;
    D previousLow, previousHigh;
    widen<N>(sc.raw[0] - mean, previousLow, previousHigh);
    F emphasised;
    narrow<N>(previousLow * kFirstSampleGain, previousHigh * kFirstSampleGain, emphasised);
    sc.raw[0] = emphasised * tables.sigWinF[0];
    sc.re[0] = sc.raw[0];
    for (int j = 1; j < kWinSize; j += 2) {
        D currentLow, currentHigh;
        widen<N>(sc.raw[j] - mean, currentLow, currentHigh);
        narrow<N>(currentLow - kPreemphasis * previousLow, currentHigh - kPreemphasis * previousHigh, emphasised);
        sc.raw[j] = emphasised * tables.sigWinF[j];
        sc.im[j / 2] = sc.raw[j];
        if (j + 1 == kWinSize) break;
        widen<N>(sc.raw[j + 1] - mean, previousLow, previousHigh);
        narrow<N>(previousLow - kPreemphasis * currentLow, previousHigh - kPreemphasis * currentHigh, emphasised);
        sc.raw[j + 1] = emphasised * tables.sigWinF[j + 1];
        sc.re[(j + 1) / 2] = sc.raw[j + 1];
    }
    for (int j = kWinSize / 2; j < kDftSize / 2; ++j) {
        sc.re[j] = F{};
        sc.im[j] = F{};
    }
}

// The windowed frames, zero-padded to 512, into the job's frame rows.
template <int N>
inline void storeWindowed(const Job& job, const Step& step, Scratch<N>& sc) {
    using F = typename lanes::Lanes<N>::Float;
    for (int j = 0; j < kWinSize; j += N) {
        F rows[N];
        transposeBlock<F, N>(sc.raw + j, rows);
        for (int l = 0; l < step.valid; ++l) {
            storeUnaligned(job.windowedSig + static_cast<int64_t>(step.first + l) * kDftSize + j, rows[l]);
        }
    }
    for (int l = 0; l < step.valid; ++l) {
        float* row = job.windowedSig + static_cast<int64_t>(step.first + l) * kDftSize;
        for (int j = kWinSize; j < kDftSize; j += N) storeUnaligned(row + j, F{});
    }
}

// Power spectra of the lanes into sc.power by the direct DFT (from the stored frame
// rows); marks in `nonFiniteLanes` the lanes whose spectrum holds Inf or NaN.
template <int N>
inline void directPowerLanes(const Tables& tables, const Job& job, const Step& step, Scratch<N>& sc,
                             LaneMask<N>& nonFiniteLanes) {
    constexpr int kHalfLanes = N / 2;
    double power[kBins];
    for (int l = 0; l < N; ++l) {
        if (l < step.valid) {
            directPower(tables.dft, job.windowedSig + static_cast<int64_t>(step.first + l) * kDftSize, power);
        } else {
            for (double& p : power) p = 0.0;
        }
        bool finite = true;
        for (int k = 0; k < kBins; ++k) {
            sc.power[l / kHalfLanes][k][l % kHalfLanes] = power[k];
            finite = finite && power[k] * 0.0 == 0.0;
        }
        nonFiniteLanes[l] = finite ? 0 : -1;
    }
}

// Power spectra of the lanes into sc.power by the packed real FFT; marks in
// `nonFiniteLanes` the lanes whose spectrum holds Inf or NaN (a power value is finite
// exactly when its float inputs are).
template <int N>
inline void fftPowerLanes(Scratch<N>& sc, LaneMask<N>& nonFiniteLanes) {
    using F = typename lanes::Lanes<N>::Float;
    using D = typename lanes::Lanes<N>::Double;
    PackedRealFft::transform<N>(sc.re, sc.im, sc.tmpRe, sc.tmpIm);
    nonFiniteLanes |= sc.re[0] * 0.0f != 0.0f;
    nonFiniteLanes |= sc.im[0] * 0.0f != 0.0f;
    D low, high;
    widen<N>(sc.re[0], low, high);
    sc.power[0][0] = 0.25 * (low * low);
    sc.power[1][0] = 0.25 * (high * high);
    widen<N>(sc.im[0], low, high);
    sc.power[0][kBins - 1] = 0.25 * (low * low);
    sc.power[1][kBins - 1] = 0.25 * (high * high);
    for (int k = 1; k < kBins - 1; ++k) {
        const F squares = sc.re[k] * sc.re[k] + sc.im[k] * sc.im[k];
        nonFiniteLanes |= squares * 0.0f != 0.0f;
        widen<N>(squares, low, high);
        sc.power[0][k] = 0.25 * low;
        sc.power[1][k] = 0.25 * high;
    }
}

// The lanes' power spectra into the job's spectrum rows.
template <int N>
inline void storeSpectra(const Job& job, const Step& step, const Scratch<N>& sc) {
    using D = typename lanes::Lanes<N>::Double;
    constexpr int kHalfLanes = N / 2;
    for (int half = 0; half < 2; ++half) {
        const D* power = sc.power[half];
        const int rowsHere = step.valid - half * kHalfLanes < kHalfLanes ? step.valid - half * kHalfLanes : kHalfLanes;
        double* out = job.spectro + static_cast<int64_t>(step.first + half * kHalfLanes) * kBins;
        for (int k = 0; k + kHalfLanes <= kBins; k += kHalfLanes) {
            D rows[kHalfLanes];
            transposeBlock<D, kHalfLanes>(power + k, rows);
            if (rowsHere == kHalfLanes) {
                for (int i = 0; i < kHalfLanes; ++i) storeUnaligned(out + i * kBins + k, rows[i]);
            } else {
                for (int i = 0; i < rowsHere; ++i) storeUnaligned(out + i * kBins + k, rows[i]);
            }
        }
        for (int i = 0; i < kHalfLanes && half * kHalfLanes + i < step.valid; ++i) {
            job.spectro[static_cast<int64_t>(step.first + half * kHalfLanes + i) * kBins + kBins - 1] =
                power[kBins - 1][i];
        }
    }
}

// Normalised log-mel values of the lanes into sc.mel, both halves side by side (two
// independent accumulation chains); `peak` gets each half's largest band energy.
template <int N>
inline void melBandsLanes(const Tables& tables, Scratch<N>& sc, typename lanes::Lanes<N>::Double* peak) {
    using H = typename lanes::Lanes<N>::HalfFloat;
    using D = typename lanes::Lanes<N>::Double;
    const D floorLanes = D{} + kLogFloor;
    peak[0] = D{};
    peak[1] = D{};
    for (int m = 0; m < kBands; ++m) {
        const Band band = tables.bands[m];
        const double* weight = tables.weights + band.offset;
        const D* powerLow = sc.power[0] + band.first;
        const D* powerHigh = sc.power[1] + band.first;
        D energy[2] = {};
#pragma GCC unroll 4
        for (int i = 0; i < band.count; ++i) {
            energy[0] += powerLow[i] * weight[i];
            energy[1] += powerHigh[i] * weight[i];
        }
        H values[2];
        for (int half = 0; half < 2; ++half) {
            peak[half] = energy[half] > peak[half] ? energy[half] : peak[half];
            const D floored = energy[half] < floorLanes ? floorLanes : energy[half];
            D logEnergy;
            logLanes<N>(floored, logEnergy);
            values[half] = __builtin_convertvector((logEnergy - kLogOffset) / kLogScale, H);
        }
        if constexpr (N == 8) {
            sc.mel[m] = __builtin_shufflevector(values[0], values[1], 0, 1, 2, 3, 4, 5, 6, 7);
        } else {
            sc.mel[m] = __builtin_shufflevector(values[0], values[1], 0, 1, 2, 3);
        }
    }
}

// Rare lanes, recomputed one at a time: a spectrum with Inf or NaN (the dense sum
// decides, as 0 · Inf is NaN) or an infinite band energy (beyond the vector log).
template <int N>
inline void redoRareLanes(const Tables& tables, const LaneMask<N>& nonFiniteLanes,
                          const typename lanes::Lanes<N>::Double* peak, Scratch<N>& sc) {
    using D = typename lanes::Lanes<N>::Double;
    constexpr int kHalfLanes = N / 2;
    for (int half = 0; half < 2; ++half) {
        const D* power = sc.power[half];
        for (int i = 0; i < kHalfLanes; ++i) {
            const bool nonFinite = nonFiniteLanes[half * kHalfLanes + i] != 0;
            if (!nonFinite && peak[half][i] <= 1.7976931348623157e308) continue;
            double denseRow[kBins];
            for (int k = 0; k < kBins; ++k) denseRow[k] = power[k][i];
            for (int m = 0; m < kBands; ++m) {
                const double energy = nonFinite ? denseBandEnergy(tables.melWindows + m * kBins, denseRow)
                                                : laneBandEnergy<N>(tables.bands[m], tables.weights, power, i);
                sc.mel[m][half * kHalfLanes + i] = static_cast<float>(normalisedLog(energy));
            }
        }
    }
}

// The first `melLanes` lanes' log-mel values into the job's matrix.
template <int N>
inline void storeMel(const Job& job, const Step& step, int melLanes, Scratch<N>& sc) {
    using F = typename lanes::Lanes<N>::Float;
    float* melOut = job.melSpectro + static_cast<int64_t>(step.first) * kBands;
    for (int m = 0; m < kBands; m += N) {
        F rows[N];
        transposeBlock<F, N>(sc.mel + m, rows);
        for (int l = 0; l < melLanes; ++l) storeUnaligned(melOut + l * kBands + m, rows[l]);
    }
}

template <int N>
void computeFramesN(const Tables& tables, const Job& job, void* scratchMemory) {
    using F = typename lanes::Lanes<N>::Float;
    using D = typename lanes::Lanes<N>::Double;
    static_assert(sizeof(Scratch<N>) <= kScratchBytes);
    static_assert(kWinSize % N == 0 && kBands % N == 0);
    Scratch<N>& sc = *static_cast<Scratch<N>*>(scratchMemory);

    for (int32_t first = 0; first < job.nframes; first += N) {
        const Step step{first, job.nframes - first < N ? job.nframes - first : N};
        F mean;
        loadFrames<N>(job, step, sc, mean);
        emphasiseAndWindow<N>(tables, mean, sc);
        if (job.windowedSig != nullptr) storeWindowed<N>(job, step, sc);
        LaneMask<N> nonFiniteLanes = {};
        if (job.direct) {
            directPowerLanes<N>(tables, job, step, sc, nonFiniteLanes);
        } else {
            fftPowerLanes<N>(sc, nonFiniteLanes);
        }
        if (job.spectro != nullptr) storeSpectra<N>(job, step, sc);

        if (first >= kMaxFrames) continue;  // computed but not part of the tensor
        D peak[2];
        melBandsLanes<N>(tables, sc, peak);
        redoRareLanes<N>(tables, nonFiniteLanes, peak, sc);
        storeMel<N>(job, step, kMaxFrames - first < step.valid ? kMaxFrames - first : step.valid, sc);
    }
}

}  // namespace
}  // namespace coreml::melkernel
