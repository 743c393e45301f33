// Signals shared by the feature tests: the fixture chunk (bench/support/FixtureChunk.h,
// which the golden numbers were made from) and small helpers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "FixtureChunk.h"
#include "features/FeatureRecipe.h"

namespace coreml::testing {

using fixture::fixtureChunk;

// Normalised log-mel of a band energy (not its log) as the engine defines it.
inline float normalisedLogMel(double energy) {
    return static_cast<float>(recipe::normalisedLogMel(std::log(std::max(energy, recipe::kLogFloor))));
}

inline float silenceValue() { return normalisedLogMel(0.0); }

inline float fillValue() { return static_cast<float>(recipe::normalisedLogMel(0.0)); }

}  // namespace coreml::testing
