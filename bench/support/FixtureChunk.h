// The fixture chunk: 160 000 samples at 16 kHz, tones at 440, 1234.5 and 5000 Hz plus
// noise from a 32-bit LCG, computed in double and stored as float. The feature tests
// (their torchaudio goldens), bench/features_bench and bench/fbank_peer.py all use
// this signal; it lives here so that the benchmarks include nothing from tests/.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include "features/FeatureRecipe.h"

namespace coreml::fixture {

// The first `length` samples of the signal (the whole chunk by default).
inline std::vector<float> fixtureChunk(std::size_t length = recipe::kChunkSamples) {
    std::vector<float> samples(length);
    uint32_t state = 12345;
    for (std::size_t n = 0; n < length; ++n) {
        state = state * 1664525u + 1013904223u;
        const double noise = static_cast<double>(state >> 8) / 16777216.0 * 2.0 - 1.0;
        const double t = static_cast<double>(n) / static_cast<double>(recipe::kSampleRate);
        const double pi = std::numbers::pi;
        samples[n] = static_cast<float>(0.3 * std::sin(2 * pi * 440.0 * t) + 0.2 * std::sin(2 * pi * 1234.5 * t) +
                                        0.1 * std::sin(2 * pi * 5000.0 * t) + 0.05 * noise);
    }
    return samples;
}

}  // namespace coreml::fixture
