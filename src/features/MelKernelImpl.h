// The mel kernel as a template on the number of frames per step; included by
// the two kernel builds only (MelKernel.cpp, MelKernelAvx2.cpp). Only templates
// and internal-linkage code live here, so the two instruction-set builds never
// share an out-of-line function.
#pragma once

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
    D power[kBins];
};

constexpr double kLogFloor = 1.1920928955078125e-07;  // 2^-23
constexpr double kLogOffset = -4.2677393;
constexpr double kLogScale = 9.1379948;
constexpr double kPreemphasis = 0.97;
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
    return (__builtin_log(energy) - kLogOffset) / kLogScale;
}

template <int N>
void computeFramesN(const Tables& tables, const Job& job, void* scratchMemory) {
    using F = typename lanes::Lanes<N>::Float;
    using D = typename lanes::Lanes<N>::Double;
    static_assert(sizeof(Scratch<N>) <= kScratchBytes);
    Scratch<N>& sc = *static_cast<Scratch<N>*>(scratchMemory);

    for (int32_t first = 0; first < job.nframes; first += N) {
        const int valid = job.nframes - first < N ? job.nframes - first : N;

        // Raw frames into lanes; a short last frame and unused lanes are zero.
        for (int l = 0; l < N; ++l) {
            const int64_t start = static_cast<int64_t>(first + l) * kHop;
            int64_t n = 0;
            if (l < valid) n = job.length - start < kWinSize ? job.length - start : kWinSize;
            const float* src = job.samples + start;
            for (int64_t j = 0; j < n; ++j) sc.raw[j][l] = src[j];
            for (int64_t j = n; j < kWinSize; ++j) sc.raw[j][l] = 0.0f;
        }

        // Mean over 400 even for a short frame, summed in float, j increasing.
        F sum = {};
        for (int j = 0; j < kWinSize; ++j) sum += sc.raw[j];
        const F mean = sum / 400.0f;
        for (int j = 0; j < kWinSize; ++j) sc.raw[j] -= mean;

        // Pre-emphasis in double stored as float, then the window in float;
        // even samples go to re, odd ones to im (the packed FFT layout).
        D previous = __builtin_convertvector(sc.raw[0], D);
        sc.re[0] = __builtin_convertvector(previous * kFirstSampleGain, F) * tables.sigWinF[0];
        for (int j = 1; j < kWinSize; ++j) {
            const D current = __builtin_convertvector(sc.raw[j], D);
            const F emphasised = __builtin_convertvector(current - kPreemphasis * previous, F);
            const F windowed = emphasised * tables.sigWinF[j];
            if (j % 2 == 0) {
                sc.re[j / 2] = windowed;
            } else {
                sc.im[j / 2] = windowed;
            }
            previous = current;
        }
        for (int j = kWinSize / 2; j < kDftSize / 2; ++j) {
            sc.re[j] = F{};
            sc.im[j] = F{};
        }

        for (int l = 0; l < valid; ++l) {
            float* row = job.windowedSig + static_cast<int64_t>(first + l) * kDftSize;
            for (int j = 0; j < kDftSize / 2; ++j) {
                row[2 * j] = sc.re[j][l];
                row[2 * j + 1] = sc.im[j][l];
            }
        }

        if (job.direct) {
            double power[kBins];
            for (int l = 0; l < N; ++l) {
                if (l < valid) {
                    directPower(tables.dft, job.windowedSig + static_cast<int64_t>(first + l) * kDftSize, power);
                } else {
                    for (double& p : power) p = 0.0;
                }
                for (int k = 0; k < kBins; ++k) sc.power[k][l] = power[k];
            }
        } else {
            PackedRealFft::transform<N>(sc.re, sc.im, sc.tmpRe, sc.tmpIm);
            const D re0 = __builtin_convertvector(sc.re[0], D);
            const D im0 = __builtin_convertvector(sc.im[0], D);
            sc.power[0] = 0.25 * (re0 * re0);
            sc.power[kBins - 1] = 0.25 * (im0 * im0);
            for (int k = 1; k < kBins - 1; ++k) {
                const F squares = sc.re[k] * sc.re[k] + sc.im[k] * sc.im[k];
                sc.power[k] = 0.25 * __builtin_convertvector(squares, D);
            }
        }

        // Any Inf or NaN bin makes its lane's check NaN.
        D check = {};
        for (int k = 0; k < kBins; ++k) check += sc.power[k] * 0.0;

        for (int l = 0; l < valid; ++l) {
            double* row = job.spectro + static_cast<int64_t>(first + l) * kBins;
            for (int k = 0; k < kBins; ++k) row[k] = sc.power[k][l];
        }

        if (first >= kMaxFrames) continue;  // computed but not part of the tensor
        const int melLanes = kMaxFrames - first < valid ? kMaxFrames - first : valid;
        float* melOut = job.melSpectro + static_cast<int64_t>(first) * kBands;
        const D floorLanes = D{} + kLogFloor;
        for (int m = 0; m < kBands; ++m) {
            const Band band = tables.bands[m];
            const D* power = sc.power + band.first;
            const double* weight = tables.weights + band.offset;
            D energy = {};
            for (int i = 0; i < band.count; ++i) energy += power[i] * weight[i];
            energy = energy < floorLanes ? floorLanes : energy;
            D logEnergy;
            logLanes<N>(energy, logEnergy);
            const D normalised = (logEnergy - kLogOffset) / kLogScale;
            for (int l = 0; l < melLanes; ++l) {
                float value = static_cast<float>(normalised[l]);
                if (check[l] != 0.0) {  // NaN: the dense sum decides
                    double denseRow[kBins];
                    for (int k = 0; k < kBins; ++k) denseRow[k] = sc.power[k][l];
                    value = static_cast<float>(
                        normalisedLog(denseBandEnergy(tables.melWindows + m * kBins, denseRow)));
                } else if (!(energy[l] <= 1.7976931348623157e308)) {  // +Inf
                    value = static_cast<float>(normalisedLog(energy[l]));
                }
                melOut[l * kBands + m] = value;
            }
        }
    }
}

}  // namespace
}  // namespace coreml::melkernel
