// The mel engine against its recipe: fixed tables, framing (including the
// frame count and the short last frame that differ from Kaldi), the two
// spectrum paths, the mel projection and log, and fill frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "features/FeatureRecipe.h"
#include "features/FeatureSignals.h"
#include "features/MelKernel.h"
#include "features/MelSpecD.h"

namespace coreml {
namespace {

using testing::fillValue;
using testing::fixtureChunk;
using testing::normalisedLogMel;
using testing::silenceValue;

// ---------------------------------------------------------------- tables

TEST(MelSpecDTables, DefaultsBeforeASignalAndSharedTables) {
    // A new engine already owns a zeroed mel matrix, while the frame and spectrum pointers stay
    // null until a signal is set. Callers may therefore read getMelSpectro() at any time but must
    // check the other two.
    MelSpecD engine;
    EXPECT_EQ(engine.spectroType(), 1);
    EXPECT_EQ(engine.getNumFrames(), 0);
    EXPECT_EQ(engine.getWindowedSig(), nullptr);
    EXPECT_EQ(engine.getSpectro(), nullptr);
    const float* mel = engine.getMelSpectro();
    ASSERT_NE(mel, nullptr);
    for (int i = 0; i < recipe::kFrames * recipe::kMelBands; ++i) ASSERT_EQ(mel[i], 0.0f) << i;
    engine.setSpectroType(2);
    EXPECT_EQ(engine.spectroType(), 2);
    // Tables are shared by every engine.
    MelSpecD other;
    // These compare addresses, not contents: both engines must hand out the very same table, so
    // nobody may write to it through one of them.
    EXPECT_EQ(engine.sigwin(), other.sigwin());
    EXPECT_EQ(engine.melwin(), other.melwin());
}

// The divisor is 400 - 1, so samples 0 and 399 are both true ends of the curve and the window is
// symmetric. A divisor of 400 would leave w[399] above zero and break the mirror check.
TEST(MelSpecDTables, WindowIsHannWithDivisor399AndExactZeroEnds) {
    MelSpecD engine;
    const double* w = engine.sigwin();
    EXPECT_EQ(w[0], 0.0);
    EXPECT_EQ(w[399], 0.0);
    for (int n = 0; n < 400; ++n) {
        EXPECT_NEAR(w[n], 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 399), 1e-15) << n;
        EXPECT_NEAR(w[n], w[399 - n], 1e-15) << n;
    }
}

TEST(MelSpecDTables, MelScale) {
    EXPECT_DOUBLE_EQ(MelSpecD::HzToMel(700.0), 1127.0 * std::log(2.0));
    EXPECT_EQ(MelSpecD::HzToMel(0.0), 0.0);
    EXPECT_NEAR(MelSpecD::HzToMel(1000.0), 1000.0, 0.02);  // the scale's anchor: 1000 Hz is about 1000 mel
    EXPECT_LT(MelSpecD::HzToMel(7999.0), MelSpecD::HzToMel(8000.0));
    EXPECT_EQ(MelSpecD::HzToMelF(1000.0f), 1127.0f * std::log(1.0f + 1000.0f / 700.0f));
}

TEST(MelSpecDTables, FilterBankShape) {
    MelSpecD engine;
    const float* bank = engine.melwin();
    auto w = [&](int m, int k) { return bank[m * 257 + k]; };
    for (int m = 0; m < 128; ++m) {
        EXPECT_EQ(w(m, 0), 0.0f) << "bin 0, band " << m;
        EXPECT_EQ(w(m, 256), 0.0f) << "bin 256, band " << m;
        int nonZero = 0;
        for (int k = 0; k < 257; ++k) {
            EXPECT_GE(w(m, k), 0.0f);
            EXPECT_LE(w(m, k), 1.0f);
            nonZero += w(m, k) > 0.0f;
        }
        if (m == 3) {
            EXPECT_EQ(nonZero, 0) << "band 3 falls between bins 2 and 3";
        } else {
            EXPECT_GT(nonZero, 0) << "band " << m;
        }
    }
    for (int k = 0; k < 257; ++k) EXPECT_EQ(w(0, k) > 0.0f, k == 1) << "band 0 holds bin 1 only, bin " << k;

    // Against triangles computed here in double precision from the recipe's words:
    // 130 edges evenly spaced on the mel scale from 20 Hz to 8000 Hz, band m rising
    // from edge m to edge m + 1 and falling to edge m + 2, bin k at k * 31.25 Hz.
    // The engine works in single precision, so values agree to float rounding.
    const auto mel = [](double hz) { return 1127.0 * std::log1p(hz / 700.0); };
    const double first = mel(20.0), width = (mel(8000.0) - first) / 129.0;
    for (int m = 0; m < 128; ++m) {
        const double left = first + m * width, centre = left + width, right = centre + width;
        for (int k = 0; k < 257; ++k) {
            const double x = mel(k * 16000.0 / 512.0);
            const double expected =
                std::max(0.0, std::min((x - left) / (centre - left), (right - x) / (right - centre)));
            ASSERT_NEAR(w(m, k), expected, 2e-5) << "band " << m << " bin " << k;
        }
    }
}

// ---------------------------------------------------------------- framing

TEST(MelSpecDFraming, FrameCount) {
    // The cases all follow (N - 512) / 160 + 2 in C++ integer division, which truncates toward
    // zero, with negative results raised to 0. For 353 samples, -159 / 160 is 0 and gives 2
    // frames; for 352, -160 / 160 is -1 and gives 1; for 192, -320 / 160 is -2 and gives none.
    const struct {
        int32_t length;
        int32_t frames;
    } cases[] = {{1, 0},   {32, 0},  {33, 0},  {100, 0}, {192, 0},    {193, 1},      {352, 1},      {353, 2},
                 {400, 2}, {512, 2}, {513, 2}, {672, 3}, {16000, 98}, {160000, 998}, {160031, 998}, {160032, 999}};
    for (const auto& c : cases) {
        std::vector<float> samples(static_cast<std::size_t>(c.length), 0.25f);
        MelSpecD engine;
        engine.setSignal(samples.data(), c.length);
        EXPECT_EQ(engine.getNumFrames(), c.frames) << "N = " << c.length;
    }
}

// The recipe of one frame, written out plainly.
std::vector<float> expectedWindowedFrame(const std::vector<float>& x, int frame) {
    // The frame must start within the signal: the subtraction on the next line is unsigned and
    // would wrap for a start beyond the end.
    const std::size_t start = static_cast<std::size_t>(frame) * 160;
    const std::size_t n = std::min<std::size_t>(x.size() - start, 400);
    std::vector<float> raw(400, 0.0f);
    // The sum runs in float and in sample order because the result is compared bit for bit; a
    // double or reordered sum could round to another mean.
    float sum = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
        raw[j] = x[start + j];
        sum += raw[j];
    }
    const float mean = sum / 400;
    // The mean comes off the zero padding as well, so the absent samples of a short frame become
    // -mean rather than staying zero.
    for (float& v : raw) v -= mean;
    std::vector<float> out(512, 0.0f);
    // Sample 0 has no predecessor and is emphasised against itself. The others read raw, which is
    // left untouched, so each uses the value of its neighbour before emphasis. The products are
    // formed in double and narrowed once.
    out[0] = static_cast<float>(static_cast<double>(raw[0]) * (1.0 - 0.97));
    for (int k = 1; k < 400; ++k) out[k] = static_cast<float>(static_cast<double>(raw[k]) - 0.97 * raw[k - 1]);
    MelSpecD tables;
    // The window is narrowed to float before the product, which is again needed for exact
    // equality. Samples 400 to 511 keep the zeros they were created with.
    for (int k = 0; k < 400; ++k) out[k] *= static_cast<float>(tables.sigwin()[k]);
    return out;
}

TEST(MelSpecDFraming, FramesFollowTheRecipeIncludingAShortLastFrame) {
    // 512 + 160 · 10 + 20 samples: frame 11 holds 372 samples; its mean is
    // still taken over 400 (Kaldi would stop at frame 10).
    const std::vector<float> x = fixtureChunk(512 + 160 * 10 + 20);
    // The windowed frames must not depend on the spectrum path. Frame 10 covers samples 1600 to
    // 1999 and is the last full one; frame 11 starts at 1760 and runs out at 2132.
    for (int32_t type : {1, 2}) {
        MelSpecD engine;
        engine.setSpectroType(type);
        engine.setSignal(x.data(), static_cast<int32_t>(x.size()));
        ASSERT_EQ(engine.getNumFrames(), 12);
        for (int frame : {0, 5, 10, 11}) {
            const std::vector<float> expected = expectedWindowedFrame(x, frame);
            const float* row = engine.getWindowedSig() + frame * 512;
            for (int j = 0; j < 512; ++j) ASSERT_EQ(row[j], expected[j]) << "frame " << frame << " sample " << j;
        }
    }
}

TEST(MelSpecDFraming, ShortFrameMeanIsOver400) {
    // A constant signal: a full frame loses its DC completely, the short last
    // frame (352 samples) keeps 48/400 of it after mean removal.
    std::vector<float> x(512 + 160 * 3, 1.0f);
    // The 992 samples give 480 / 160 + 2 = 5 frames, and frame 4 starts at 640 with 352 samples
    // left.
    MelSpecD engine;
    engine.setSignal(x.data(), static_cast<int32_t>(x.size()));
    ASSERT_EQ(engine.getNumFrames(), 5);
    const float mean = 352.0f / 400;
    const double w100 = static_cast<float>(engine.sigwin()[100]);
    // Four hundred ones add up to exactly 400 in float, so the mean is exactly 1 and every
    // difference exactly 0; no tolerance is needed.
    EXPECT_EQ(engine.getWindowedSig()[0 * 512 + 100], 0.0f);
    // Samples 99 and 100 are both real, each 1 - 0.88 = 0.12 after mean removal. Pre-emphasis
    // leaves 0.12 - 0.97 * 0.12, about 0.0036, before the window is applied.
    EXPECT_EQ(engine.getWindowedSig()[4 * 512 + 100],
              static_cast<float>((1.0f - mean) - 0.97 * (1.0f - mean)) * static_cast<float>(w100));
}

// ---------------------------------------------------------------- spectra and mel

TEST(MelSpecDSpectrum, DirectAndFftPathsAgree) {
    const std::vector<float> x = fixtureChunk();
    // The direct engine keeps the default type 1, so only the other one is switched.
    MelSpecD direct, fft;
    fft.setSpectroType(2);
    direct.setSignal(x.data(), static_cast<int32_t>(x.size()));
    fft.setSignal(x.data(), static_cast<int32_t>(x.size()));
    ASSERT_EQ(direct.getNumFrames(), fft.getNumFrames());
    for (int t = 0; t < direct.getNumFrames(); ++t) {
        // The tolerance for a bin scales with the power of the whole frame. A bound relative to
        // the bin itself would be far too strict for a nearly empty bin beside a strong tone.
        double total = 0;
        for (int k = 0; k < 257; ++k) total += direct.getSpectro()[t * 257 + k];
        for (int k = 0; k < 257; ++k) {
            ASSERT_NEAR(fft.getSpectro()[t * 257 + k], direct.getSpectro()[t * 257 + k], 1e-6 * total)
                << "frame " << t << " bin " << k;
        }
        // Float rounding of the FFT is relative to the frame's whole power, so
        // a weak band (band 0 holds one low bin) moves most, by a few 1e-5.
        for (int m = 0; m < 128; ++m) {
            ASSERT_NEAR(fft.getMelSpectro()[t * 128 + m], direct.getMelSpectro()[t * 128 + m], 1e-4)
                << "frame " << t << " band " << m;
        }
    }
}

// The direct path's power spectrum is |DFT|^2 of the windowed frame: every bin of
// the first, a middle and the short last frame against a complex DFT in long double.
TEST(MelSpecDSpectrum, DirectPathIsTheDftOfTheFrame) {
    const std::vector<float> x = fixtureChunk(1000);
    MelSpecD engine;
    engine.setSignal(x.data(), static_cast<int32_t>(x.size()));
    ASSERT_EQ(engine.getNumFrames(), 5);  // the last one runs past the 1000 samples
    for (int t : {0, 2, 4}) {
        const float* frame = engine.getWindowedSig() + t * 512;
        long double total = 0;
        std::vector<long double> power(257);
        for (int k = 0; k < 257; ++k) {
            std::complex<long double> sum = 0;
            for (int j = 0; j < 512; ++j) {
                sum += static_cast<long double>(frame[j]) *
                       std::polar(1.0L, -2.0L * std::numbers::pi_v<long double> * ((k * j) % 512) / 512.0L);
            }
            power[k] = std::norm(sum);
            total += power[k];
        }
        for (int k = 0; k < 257; ++k) {
            EXPECT_NEAR(engine.getSpectro()[t * 257 + k], static_cast<double>(power[k]),
                        static_cast<double>(1e-12L * total + 1e-9L * power[k]))
                << "frame " << t << " bin " << k;
        }
    }
}

// Every computed value is the floored log of the dense band sum of its spectrum.
void expectMelFromSpectro(const MelSpecD& engine, const char* what) {
    const float* bank = engine.melwin();
    // The mel matrix has kFrames rows, so the loop must not run past them even if the engine
    // reports more frames.
    const int frames = std::min(engine.getNumFrames(), recipe::kFrames);
    for (int t = 0; t < frames; ++t) {
        const double* p = engine.getSpectro() + t * 257;
        for (int m = 0; m < 128; ++m) {
            double energy = 0;
            // Bins with zero weight stay in the sum on purpose: zero times NaN or infinity is NaN,
            // so one such bin reaches even the bands that give it no weight. A sum that skipped
            // zero weights would give a different result for those inputs.
            for (int k = 0; k < 257; ++k) energy += p[k] * static_cast<double>(bank[m * 257 + k]);
            const float expected = normalisedLogMel(energy);
            const float actual = engine.getMelSpectro()[t * 128 + m];
            // NaN never compares equal, not even to itself, so it needs a branch of its own.
            if (std::isnan(expected)) {
                ASSERT_TRUE(std::isnan(actual)) << what << " frame " << t << " band " << m;
            } else {
                ASSERT_FLOAT_EQ(actual, expected) << what << " frame " << t << " band " << m;
            }
        }
    }
}

TEST(MelSpecDMel, ValuesAreTheFlooredLogOfTheBandSums) {
    std::vector<float> withNaN = fixtureChunk(5000);
    // A NaN and very large samples take the same route as ordinary tones, so the log and floor
    // step is also checked on values that are not finite.
    withNaN[1000] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> huge = fixtureChunk(5000);
    for (std::size_t i = 2000; i < 2400; ++i) huge[i] *= 1e30f;  // spectra overflow to Inf
    const struct {
        const char* what;
        std::vector<float> samples;
    } cases[] = {{"tones", fixtureChunk(5000)}, {"NaN sample", withNaN}, {"huge samples", huge}};
    for (const auto& c : cases) {
        for (int32_t type : {1, 2}) {
            MelSpecD engine;
            engine.setSpectroType(type);
            engine.setSignal(c.samples.data(), static_cast<int32_t>(c.samples.size()));
            expectMelFromSpectro(engine, c.what);
        }
    }
}

TEST(MelSpecDMel, NaNStaysInTheFramesThatHoldIt) {
    const std::vector<float> clean = fixtureChunk(5000);
    std::vector<float> dirty = clean;
    // Frame t covers samples 160t to 160t + 399. Sample 1000 is therefore in frame 4 (640 to 1039)
    // through frame 6 (960 to 1359), but not in frame 3, which ends at 879, or frame 7, which
    // starts at 1120.
    dirty[1000] = std::numeric_limits<float>::quiet_NaN();  // frames 4, 5 and 6
    MelSpecD a, b;
    a.setSpectroType(2);
    b.setSpectroType(2);
    a.setSignal(clean.data(), 5000);
    b.setSignal(dirty.data(), 5000);
    for (int t = 0; t < a.getNumFrames(); ++t) {
        for (int m = 0; m < 128; ++m) {
            const float va = a.getMelSpectro()[t * 128 + m], vb = b.getMelSpectro()[t * 128 + m];
            if (t >= 4 && t <= 6) {
                // Mean removal spreads the one NaN over its whole frame, so every band is lost,
                // band 3 included.
                ASSERT_TRUE(std::isnan(vb)) << t << "," << m;
            } else {
                // The other frames must match bit for bit, which shows that frames computed near a
                // bad one take nothing from it.
                ASSERT_EQ(va, vb) << t << "," << m;
            }
        }
    }
}

TEST(MelSpecDMel, SilenceFillAndBand3) {
    const struct {
        const char* what;
        std::vector<float> samples;
        int frames;
    } cases[] = {{"silence", std::vector<float>(160000, 0.0f), 998},
                 {"tones", fixtureChunk(), 998},
                 {"100 samples", fixtureChunk(100), 0}};
    for (const auto& c : cases) {
        MelSpecD engine;
        engine.setSpectroType(2);
        engine.setSignal(c.samples.data(), static_cast<int32_t>(c.samples.size()));
        ASSERT_EQ(engine.getNumFrames(), c.frames) << c.what;
        const float* mel = engine.getMelSpectro();
        for (int t = 0; t < recipe::kFrames; ++t) {
            for (int m = 0; m < 128; ++m) {
                const float v = mel[t * 128 + m];
                // Rows past the computed frames hold the fill value. The 100-sample case has no
                // frames at all, so there every row is fill.
                if (t >= c.frames) {
                    ASSERT_EQ(v, fillValue()) << c.what << " frame " << t;
                } else if (m == 3 || c.samples[0] == 0.0f) {
                    ASSERT_EQ(v, silenceValue()) << c.what << " frame " << t << " band " << m;
                }
            }
        }
    }
    // The two values written out from the reference normalisation ((ln x + 4.2677393) /
    // 9.1379948, floor 2^-23), so that a change to the recipe's numbers shows here.
    EXPECT_FLOAT_EQ(silenceValue(), static_cast<float>((-23 * std::log(2.0) + 4.2677393) / 9.1379948));
    // Fill is the normalised value for ln x = 0, about 0.467, while silence is about -1.278. A row
    // that was never computed can thus be told from one computed from silence.
    EXPECT_FLOAT_EQ(fillValue(), static_cast<float>(4.2677393 / 9.1379948));
}

TEST(MelSpecDMel, KernelBuildsAgreeBitForBit) {
    if (!melkernel::avx2Available()) GTEST_SKIP() << "no AVX2 on this processor";
    // 997 frames with a short last one: partial last batch for both builds.
    const std::vector<float> x = fixtureChunk(512 + 160 * 995 + 30);
    for (int32_t type : {1, 2}) {
        MelSpecD wide, narrow;
        wide.setSpectroType(type);
        narrow.setSpectroType(type);
        wide.setSignal(x.data(), static_cast<int32_t>(x.size()));
        // This switch is not tied to an engine, so it is put back right after the one call and
        // before any assertion. An ASSERT that returned early in between would leave it set for
        // later tests.
        melkernel::setBaselineOnly(true);
        narrow.setSignal(x.data(), static_cast<int32_t>(x.size()));
        melkernel::setBaselineOnly(false);
        ASSERT_EQ(wide.getNumFrames(), 997);
        const std::size_t frames = 997;
        EXPECT_EQ(std::memcmp(wide.getWindowedSig(), narrow.getWindowedSig(), frames * 512 * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(wide.getSpectro(), narrow.getSpectro(), frames * 257 * sizeof(double)), 0);
        // The whole matrix is compared, including the fill rows after frame 996.
        EXPECT_EQ(std::memcmp(wide.getMelSpectro(), narrow.getMelSpectro(),
                              recipe::kFrames * recipe::kMelBands * sizeof(float)),
                  0);
    }
}

TEST(MelSpecDMel, EnginesAliveTogetherKeepTheirOwnBuffers) {
    const std::vector<float> x = fixtureChunk(8000), y(8000, 0.0f);
    MelSpecD reference;
    reference.setSpectroType(2);
    reference.setSignal(x.data(), 8000);
    // The values are copied out, so the later comparison does not rely on the reference engine's
    // buffer staying unchanged.
    const std::vector<float> expected(reference.getMelSpectro(),
                                      reference.getMelSpectro() + recipe::kFrames * recipe::kMelBands);
    {
        MelSpecD first;  // recycles buffers of an earlier engine of this thread
        first.setSpectroType(2);
        first.setSignal(x.data(), 8000);
        MelSpecD second;
        second.setSpectroType(2);
        second.setSignal(y.data(), 8000);
        // The checks come after both engines have run: had the second shared a buffer with the
        // first, its silence would have overwritten the tones.
        EXPECT_NE(first.getMelSpectro(), second.getMelSpectro());
        EXPECT_EQ(std::memcmp(first.getMelSpectro(), expected.data(), expected.size() * sizeof(float)), 0);
        EXPECT_EQ(second.getMelSpectro()[0], silenceValue());
    }
}

// ---------------------------------------------------------------- mel only

// Keeping only the log-mel matrix changes none of its values, on either path; the
// direct path still needs its windowed frames.
TEST(MelSpecDMel, MelOnlyGivesTheSameMatrixWithoutIntermediates) {
    const std::vector<float> x = fixtureChunk();
    for (const int32_t spectroType : {1, 2}) {
        SCOPED_TRACE(spectroType);
        MelSpecD full, melOnly;
        full.setSpectroType(spectroType);
        melOnly.setSpectroType(spectroType);
        melOnly.setMelOnly(true);
        for (MelSpecD* engine : {&full, &melOnly}) engine->setSignal(x.data(), static_cast<int32_t>(x.size()));
        EXPECT_EQ(std::memcmp(full.getMelSpectro(), melOnly.getMelSpectro(),
                              recipe::kFrames * recipe::kMelBands * sizeof(float)),
                  0);
        EXPECT_NE(full.getSpectro(), nullptr);
        EXPECT_EQ(melOnly.getSpectro(), nullptr);
        EXPECT_EQ(melOnly.getWindowedSig() != nullptr, spectroType == 1);
    }
}

}  // namespace
}  // namespace coreml
