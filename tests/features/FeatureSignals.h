// Signals shared by the feature tests: the fixture chunk (also used by the
// golden numbers, the benchmark and bench/fbank_peer.py) and small helpers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "features/FeatureRecipe.h"

namespace coreml::testing {

// 160 000 samples at 16 kHz: tones at 440, 1234.5 and 5000 Hz plus noise
// from a 32-bit LCG, computed in double and stored as float.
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

// Normalised log-mel of a band energy (not its log) as the engine defines it.
inline float normalisedLogMel(double energy) {
    return static_cast<float>(recipe::normalisedLogMel(std::log(std::max(energy, recipe::kLogFloor))));
}

inline float silenceValue() { return normalisedLogMel(0.0); }

inline float fillValue() { return static_cast<float>(recipe::normalisedLogMel(0.0)); }

}  // namespace coreml::testing
