// The feature recipe: how audio becomes a model input. The front end, the model
// runtime, the training extractor and the tests all read these numbers from here, so
// a model always sees the features it was trained on.
//
// Kaldi-compatible log-mel filter bank: 16 kHz mono cut into 10-second chunks; per
// chunk 25 ms frames every 10 ms, mean removal, pre-emphasis, a Hann window, the
// power spectrum of a 512-point transform, 128 triangular mel filters from 20 to
// 8000 Hz, the natural log of each energy (floored), then normalised as
// (ln e - kLogOffset) / kLogScale. The model input is [1, kFrames, kMelBands]
// float32, frames past the end of a chunk's signal filled with normalisedLogMel(0).
#pragma once

#include <array>
#include <cstdint>

namespace coreml::recipe {

inline constexpr int64_t kSampleRate = 16000;  // Hz, mono
inline constexpr int64_t kChunkSeconds = 10;
inline constexpr int64_t kChunkSamples = kSampleRate * kChunkSeconds;

inline constexpr int32_t kWindowSamples = 400;  // 25 ms
inline constexpr int32_t kHopSamples = 160;     // 10 ms
inline constexpr int32_t kDftSize = 512;
inline constexpr int32_t kSpectrumBins = kDftSize / 2 + 1;
inline constexpr int32_t kMelBands = 128;
inline constexpr double kMelLowHz = 20.0;
inline constexpr double kMelHighHz = 8000.0;
inline constexpr double kPreemphasis = 0.97;

inline constexpr int32_t kFrames = 1024;  // frames of the model input
inline constexpr std::array<int64_t, 3> kInputShape = {1, kFrames, kMelBands};

inline constexpr double kLogFloor = 0x1p-23;  // smallest energy the log sees
inline constexpr double kLogOffset = -4.2677393;
inline constexpr double kLogScale = 9.1379948;

// Frames computed from `sampleCount` samples: one every hop while a whole transform
// fits after its start, and one more (the last may be shorter than a window); none
// for a signal shorter than that. (Integer division truncates toward zero.)
constexpr int64_t computedFrames(int64_t sampleCount) {
    const int64_t frames = (sampleCount - kDftSize) / kHopSamples + 2;
    return frames < 0 ? 0 : frames;
}

// The normalised feature value of a natural-log mel energy.
constexpr double normalisedLogMel(double lnEnergy) { return (lnEnergy - kLogOffset) / kLogScale; }

}  // namespace coreml::recipe
