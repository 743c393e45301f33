// PackedRealFft: forward 512-point real DFT of N frames at once (one frame per
// lane, see Lanes.h), in the packed layout of a vDSP-style real FFT
// (vDSP_fft_zrip): the 256 even samples form the real parts and the 256 odd
// samples the imaginary parts of a split complex buffer, and the result holds
// twice the DFT: re[0] = 2·X_0, im[0] = 2·X_256, (re[k], im[k]) = 2·X_k for
// k = 1..255. Single precision throughout, like the library it stands in for.
//
// Our own code rather than a library FFT, for speed: measured per 512-point
// real transform here, 0.15 µs with eight frames in AVX2 lanes (0.32 µs with
// four in SSE2) against 0.32 µs for FFTW float (GPL) and 1.8 µs for KissFFT.
//
// The twiddle table is built once per process and shared read-only;
// transform() is reentrant. Header-only so that each instruction-set variant
// of the feature kernel instantiates its own copy.
#pragma once

#include "features/Lanes.h"

namespace coreml::PackedRealFft {

inline constexpr int kSize = 512;        // real points
inline constexpr int kHalf = kSize / 2;  // complex points

struct Twiddles {
    // e^(-2πi·j/256) = cos256[j] - i·sin256[j]
    float cos256[kHalf];
    float sin256[kHalf];
    // e^(-πi·k/256) = cosSplit[k] - i·sinSplit[k], for the real-input split
    float cosSplit[kHalf];
    float sinSplit[kHalf];
};

// Built on first use, thread-safe.
const Twiddles& twiddles();

// re, im: kHalf lanes each; in: even/odd samples, out: the packed spectrum.
// scratchRe/scratchIm: kHalf lanes each, clobbered.
template <int N>
void transform(typename lanes::Lanes<N>::Float* re, typename lanes::Lanes<N>::Float* im,
               typename lanes::Lanes<N>::Float* scratchRe, typename lanes::Lanes<N>::Float* scratchIm) {
    using F = typename lanes::Lanes<N>::Float;
    const Twiddles& tw = twiddles();
    F* xr = re;
    F* xi = im;
    F* yr = scratchRe;
    F* yi = scratchIm;

    // Radix-4 Stockham (self-sorting) stages n = 256, 64, 16, 4 with stride
    // s = 256 / n; each reads x and writes y in natural order, so after the
    // fourth the result is back in re/im.
    for (int n = kHalf, s = 1; n > 1; n /= 4, s *= 4) {
        const int n1 = n / 4;
        for (int p = 0; p < n1; ++p) {
            const float w1r = tw.cos256[p * s], w1i = -tw.sin256[p * s];
            const float w2r = tw.cos256[2 * p * s], w2i = -tw.sin256[2 * p * s];
            const float w3r = tw.cos256[3 * p * s], w3i = -tw.sin256[3 * p * s];
            const F* ar = xr + s * p;
            const F* ai = xi + s * p;
            F* outR = yr + s * 4 * p;
            F* outI = yi + s * 4 * p;
            const int b = s * n1, c = 2 * s * n1, d = 3 * s * n1;
            for (int q = 0; q < s; ++q) {
                const F apcR = ar[q] + ar[q + c], apcI = ai[q] + ai[q + c];
                const F amcR = ar[q] - ar[q + c], amcI = ai[q] - ai[q + c];
                const F bpdR = ar[q + b] + ar[q + d], bpdI = ai[q + b] + ai[q + d];
                const F bmdR = ar[q + b] - ar[q + d], bmdI = ai[q + b] - ai[q + d];
                outR[q] = apcR + bpdR;
                outI[q] = apcI + bpdI;
                // (a - c) - i(b - d), (a + c) - (b + d), (a - c) + i(b - d)
                const F t1r = amcR + bmdI, t1i = amcI - bmdR;
                const F t2r = apcR - bpdR, t2i = apcI - bpdI;
                const F t3r = amcR - bmdI, t3i = amcI + bmdR;
                if (p == 0) {
                    outR[q + s] = t1r;
                    outI[q + s] = t1i;
                    outR[q + 2 * s] = t2r;
                    outI[q + 2 * s] = t2i;
                    outR[q + 3 * s] = t3r;
                    outI[q + 3 * s] = t3i;
                } else {
                    outR[q + s] = t1r * w1r - t1i * w1i;
                    outI[q + s] = t1r * w1i + t1i * w1r;
                    outR[q + 2 * s] = t2r * w2r - t2i * w2i;
                    outI[q + 2 * s] = t2r * w2i + t2i * w2r;
                    outR[q + 3 * s] = t3r * w3r - t3i * w3i;
                    outI[q + 3 * s] = t3r * w3i + t3i * w3r;
                }
            }
        }
        F* t = xr;
        xr = yr;
        yr = t;
        t = xi;
        xi = yi;
        yi = t;
    }

    // Real split: 2·X_k = A_k - i·W^k·B_k with A_k = Z_k + conj Z_(256-k),
    // B_k = Z_k - conj Z_(256-k), W = e^(-2πi/512); bins k and 256 - k share
    // A and B up to signs, so both come from one pair of loads.
    const F z0r = re[0], z0i = im[0];
    re[0] = (z0r + z0i) * 2.0f;
    im[0] = (z0r - z0i) * 2.0f;
    for (int k = 1; k < kHalf / 2; ++k) {
        const int m = kHalf - k;
        const F zkR = re[k], zkI = im[k], zmR = re[m], zmI = im[m];
        const F aR = zkR + zmR, aI = zkI - zmI;
        const F bR = zkR - zmR, bI = zkI + zmI;
        const float c = tw.cosSplit[k], s = tw.sinSplit[k];
        const F u = bI * c - bR * s;
        const F v = bR * c + bI * s;
        re[k] = aR + u;
        im[k] = aI - v;
        re[m] = aR - u;
        im[m] = -aI - v;
    }
    re[kHalf / 2] = re[kHalf / 2] * 2.0f;
    im[kHalf / 2] = im[kHalf / 2] * -2.0f;
}

}  // namespace coreml::PackedRealFft
