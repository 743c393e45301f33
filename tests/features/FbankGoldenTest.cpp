// Our features against torchaudio's Kaldi-compatible fbank with the same
// recipe, on the fixture chunk. Produced with /usr/bin/python3 (torch 1.13,
// torchaudio 0.13) by:
//
//   import numpy as np, torch, torchaudio
//   torch.set_num_threads(1)
//   n = np.arange(160000)
//   state, noise = 12345, np.empty(160000)
//   for i in range(160000):
//       state = (state * 1664525 + 1013904223) % 2**32
//       noise[i] = (state >> 8) / 16777216.0 * 2.0 - 1.0
//   t = n / 16000.0
//   x = (0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.2 * np.sin(2 * np.pi * 1234.5 * t)
//        + 0.1 * np.sin(2 * np.pi * 5000.0 * t) + 0.05 * noise).astype(np.float32)
//   fb = torchaudio.compliance.kaldi.fbank(
//       torch.from_numpy(x).unsqueeze(0), frame_length=25.0, frame_shift=10.0, dither=0.0,
//       window_type='hanning', num_mel_bins=128, sample_frequency=16000.0, low_freq=20.0,
//       high_freq=8000.0, preemphasis_coefficient=0.97, remove_dc_offset=True, use_energy=False,
//       use_log_fbank=True, use_power=True, round_to_power_of_two=True, snip_edges=True,
//       energy_floor=0.0)
//   fb = ((fb.double() + 4.2677393) / 9.1379948).numpy()          # [998, 128]
//   def arr(name, v): print(f"constexpr double {name}[] = {{" + ", ".join(f"{a:.7g}" for a in v) + "};")
//   for f in (0, 1, 333, 997): arr(f"kFrame{f}", fb[f])
//   arr("kFrameSums", fb.sum(axis=1))
//   arr("kBandMeans", fb.mean(axis=0))
//
// Kaldi computes in float32 (frame mean, matrix product with the mel bank)
// where this engine sums the mel bands in double, and it forms the band edges
// in float32 arithmetic. Measured largest differences: 1.1e-5 per value (both
// spectrum paths), 5e-6 per band mean, 1.8e-4 per frame sum of 128 values;
// hence the tolerances 3e-5 per value and per band mean, 1e-3 per frame sum.
// Kaldi's bank also leaves the Nyquist bin out (a zero column) and band 3
// empty, so no band differs in structure. Where the recipes differ on purpose
// (the frame count and a short last frame's mean over 400) MelSpecDTest checks
// the recipe directly; for 160 000 samples both give 998 frames, none short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "features/FbankGolden.h"
#include "features/FeatureSignals.h"
#include "features/MelSpecD.h"

namespace coreml {
namespace {

constexpr double kTolerance = 3e-5;     // per value and per band mean, normalised units
constexpr double kSumTolerance = 1e-3;  // per frame sum over 128 bands

class FbankGoldenTest : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        samples_ = testing::fixtureChunk();
        engine_.setSpectroType(GetParam());
        engine_.setSignal(samples_.data(), static_cast<int32_t>(samples_.size()));
    }
    float at(int frame, int band) const { return engine_.getMelSpectro()[frame * 128 + band]; }

    std::vector<float> samples_;
    MelSpecD engine_;
};

TEST_P(FbankGoldenTest, SelectedFramesMatchKaldiFbank) {
    ASSERT_EQ(engine_.getNumFrames(), 998);
    const struct {
        int frame;
        std::span<const double> expected;
    } frames[] = {{0, golden::kFrame0}, {1, golden::kFrame1}, {333, golden::kFrame333}, {997, golden::kFrame997}};
    double largest = 0;
    for (const auto& f : frames) {
        ASSERT_EQ(f.expected.size(), 128u);
        for (int m = 0; m < 128; ++m) {
            EXPECT_NEAR(at(f.frame, m), f.expected[m], kTolerance) << "frame " << f.frame << " band " << m;
            largest = std::max(largest, std::abs(at(f.frame, m) - f.expected[m]));
        }
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2e", largest);
    RecordProperty("largestDifference", text);
}

TEST_P(FbankGoldenTest, EveryFrameAndBandMatchesKaldiOnAverage) {
    ASSERT_EQ(std::size(golden::kFrameSums), 998u);
    ASSERT_EQ(std::size(golden::kBandMeans), 128u);
    std::vector<double> bandSums(128, 0.0);
    double largestSum = 0;
    for (int t = 0; t < 998; ++t) {
        double frameSum = 0;
        for (int m = 0; m < 128; ++m) {
            frameSum += at(t, m);
            bandSums[m] += at(t, m);
        }
        EXPECT_NEAR(frameSum, golden::kFrameSums[t], kSumTolerance) << "frame " << t;
        largestSum = std::max(largestSum, std::abs(frameSum - golden::kFrameSums[t]));
    }
    double largestMean = 0;
    for (int m = 0; m < 128; ++m) {
        EXPECT_NEAR(bandSums[m] / 998, golden::kBandMeans[m], kTolerance) << "band " << m;
        largestMean = std::max(largestMean, std::abs(bandSums[m] / 998 - golden::kBandMeans[m]));
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2e", largestMean);
    RecordProperty("largestMeanDifference", text);
    std::snprintf(text, sizeof text, "%.2e", largestSum);
    RecordProperty("largestFrameSumDifference", text);
}

INSTANTIATE_TEST_SUITE_P(BothSpectrumPaths, FbankGoldenTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 1 ? std::string("DirectDft") : std::string("PackedFft");
                         });

}  // namespace
}  // namespace coreml
