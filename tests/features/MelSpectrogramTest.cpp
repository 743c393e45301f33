// The feature tensor builder: what the classification pipeline relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/HelperError.h"
#include "base/MLMultiArray.h"
#include "features/FeatureSignals.h"
#include "features/MelSpecD.h"
#include "features/MelSpectrogram.h"
#include "support/EngineStderr.h"

namespace coreml {
namespace {

using testing::fillValue;
using testing::fixtureChunk;
using testing::silenceValue;

// Checks the float tensor that makeMLMultiArray builds from a vector of samples. The references
// are fixed silence and fill values, a MelSpecD engine driven directly on the same samples, and
// further calls to the builder itself. An engine reference is made in one order: setSpectroType,
// setSignal, then getMelSpectro. The engine comparisons use memcmp over kFrames * kMelBands
// floats, so a difference of one bit fails. The other cases cover empty input, calls from several
// threads at once, and what reaches stderr when a sample is NaN.
TEST(MelSpectrogram, EmptyInputIsAnInvalidRequest) {
    try {
        MelSpectrogram::makeMLMultiArray({});
        FAIL() << "no error";
    } catch (const HelperError& error) {
        EXPECT_EQ(error.errorCase(), HelperError::Case::invalidRequest);
        EXPECT_STREQ(error.what(), "No samples available for Obj-C mel generation");
    }
}

TEST(MelSpectrogram, SilentChunkGivesSilenceThenFill) {
    const std::vector<float> silence(160000, 0.0f);
    const auto array = MelSpectrogram::makeMLMultiArray(silence);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->shape(), std::vector<int64_t>(recipe::kInputShape.begin(), recipe::kInputShape.end()));
    for (int t = 0; t < recipe::kFrames; ++t) {
        for (int m = 0; m < 128; ++m) {
            // Values are laid out frame by frame, so band 5 of frame 2 is at 2 * 128 + 5 = 261.
            // Frames 0 to 997 must hold the silence value and the later ones the fill value.
            // ASSERT stops at the first wrong element instead of reporting thousands.
            ASSERT_EQ(array->data()[t * 128 + m], t < 998 ? silenceValue() : fillValue()) << t << "," << m;
        }
    }
}

TEST(MelSpectrogram, UsesTheFftPathOfTheEngine) {
    const std::vector<float> x = fixtureChunk();
    MelSpecD engine;
    engine.setSpectroType(2);
    engine.setSignal(x.data(), static_cast<int32_t>(x.size()));
    const auto array = MelSpectrogram::makeMLMultiArray(x);
    EXPECT_EQ(std::memcmp(array->data(), engine.getMelSpectro(), recipe::kFrames * recipe::kMelBands * sizeof(float)),
              0);
}

// The frames of a chunk's zero fill are computed once and copied: bit for bit the
// rows of an engine that computes every frame (one keeping its spectra), wherever the
// sound ends against the frame grid.
TEST(MelSpectrogram, ZeroFillGivesTheRowsOfEveryFrameComputed) {
    // The lengths cluster around 160 and 400 and near the end of the chunk, so that the sound
    // stops just before, on and just after a boundary.
    for (const size_t soundLength : {size_t{1}, size_t{159}, size_t{160}, size_t{161}, size_t{399}, size_t{400},
                                     size_t{401}, size_t{48000}, size_t{48001}, size_t{159520}, size_t{159999}}) {
        SCOPED_TRACE(soundLength);
        std::vector<float> x = fixtureChunk(soundLength);
        // resize keeps the sound and appends zeros up to the full chunk, so both sides get the
        // same padded signal.
        x.resize(recipe::kChunkSamples, 0.0f);
        MelSpecD everyFrame;
        everyFrame.setSpectroType(2);
        everyFrame.setSignal(x.data(), static_cast<int32_t>(x.size()));
        const auto array = MelSpectrogram::makeMLMultiArray(x);
        EXPECT_EQ(
            std::memcmp(array->data(), everyFrame.getMelSpectro(), recipe::kFrames * recipe::kMelBands * sizeof(float)),
            0);
    }
}

TEST(MelSpectrogram, TwoCallsGiveDistinctEqualTensors) {
    const std::vector<float> x = fixtureChunk();
    const auto a = MelSpectrogram::makeMLMultiArray(x);
    const auto b = MelSpectrogram::makeMLMultiArray(x);
    ASSERT_NE(a, b);
    ASSERT_NE(a->data(), b->data());
    EXPECT_EQ(std::memcmp(a->data(), b->data(), recipe::kFrames * recipe::kMelBands * sizeof(float)), 0);
    a->data()[0] = 42.0f;  // independent storage
    EXPECT_NE(b->data()[0], 42.0f);
}

TEST(MelSpectrogram, ConcurrentCallsAgree) {
    const std::vector<float> tones = fixtureChunk();
    const std::vector<float> silence(160000, 0.0f);
    const auto expectedTones = MelSpectrogram::makeMLMultiArray(tones);
    const auto expectedSilence = MelSpectrogram::makeMLMultiArray(silence);
    constexpr int kThreads = 4, kRounds = 3;
    // One int per thread: different elements can be written concurrently without a lock, which
    // would not hold for the packed bits of vector<bool>.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those locals go away.
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                // Neighbouring threads work on different signals and swap each round: in round 0
                // threads 0 and 2 take the tones, in round 1 threads 1 and 3 do. State shared
                // between calls would show up as a mismatch.
                const bool useTones = (i + r) % 2 == 0;
                const auto array = MelSpectrogram::makeMLMultiArray(useTones ? tones : silence);
                const auto& expected = useTones ? expectedTones : expectedSilence;
                mismatches[i] += std::memcmp(array->data(), expected->data(),
                                             recipe::kFrames * recipe::kMelBands * sizeof(float)) != 0;
            }
        });
    }
    // The counters may be read only after the joins, which order the threads' writes before the
    // checks below.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

// The engine's two NaN lines, without the helper's prefix, when the tensor's first
// value is NaN; nothing for a clean signal.
TEST(MelSpectrogram, NaNAtElementZeroIsLoggedTwice) {
    std::vector<float> x = fixtureChunk(1000);
    x[0] = std::numeric_limits<float>::quiet_NaN();
    testing::StderrCapture capture;
    const auto array = MelSpectrogram::makeMLMultiArray(x);
    const std::string text = capture.text();
    capture.stop();
    ASSERT_NE(array, nullptr);
    EXPECT_TRUE(std::isnan(array->data()[0]));
    EXPECT_NE(text.find("❌ NaN melSpectro found at 0"), std::string::npos) << text;
    // This text is not contained in the melSpectro line above, so the two searches need two
    // separate messages.
    EXPECT_NE(text.find("❌ NaN found at 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("[coreml-helper]"), std::string::npos) << text;

    testing::StderrCapture clean;
    MelSpectrogram::makeMLMultiArray(fixtureChunk(1000));
    EXPECT_EQ(clean.text(), "");
}

}  // namespace
}  // namespace coreml
