// Random sample buffers and parameters through the signal processing: the sinc
// resampler (rates 1 .. 1 000 000), the silence splitter and the mel engine with
// the feature tensor builder. Besides ASan/UBSan, each call checks its contract:
//
// resampler  plan and output length per the formulas; equal rates pass through;
//            finite output no larger than the kernel gain allows for inputs in
//            [-1, 1]; the Stream gives the same samples bit for bit whatever the
//            block sizes; for small ratios, agreement with the full kernel table.
// splitter   boundaries sorted, paired and within the frame count; the result is
//            exactly the kept stretches (or the input when nothing is active);
//            the in-place variant matches; active frames agree with a direct
//            evaluation of the levels wherever the decision is not a rounding tie.
// mel        frame count per the formula; fill frames hold the fill value;
//            computed frames are finite and at or above the floor for bounded
//            input; the FFT and direct DFT paths agree; a repeated signal gives
//            the same features after another signal has used the recycled buffers;
//            makeMLMultiArray equals the engine's matrix and refuses an empty input.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "audio/SilenceSplitter.h"
#include "audio/SincResampler.h"
#include "base/HelperError.h"
#include "base/MLMultiArray.h"
#include "features/FeatureRecipe.h"
#include "features/MelSpecD.h"
#include "features/MelSpectrogram.h"

using namespace coreml;

namespace {

[[noreturn]] void fail(const char* stage, const std::string& what) {
    std::fprintf(stderr, "dsp_fuzz %s invariant: %s\n", stage, what.c_str());
    std::abort();
}

// Samples in [-1, 1] from 16-bit values, or raw float bits (any value, NaN included).
std::vector<float> takeSamples(FuzzedDataProvider& in, size_t maxCount, bool raw) {
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, maxCount);
    std::vector<float> samples;
    samples.reserve(count);
    for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        if (raw) {
            const uint32_t bits = in.ConsumeIntegral<uint32_t>();
            float value;
            std::memcpy(&value, &bits, sizeof value);
            samples.push_back(value);
        } else {
            samples.push_back(static_cast<float>(in.ConsumeIntegral<int16_t>()) / 32768.0f);
        }
    }
    return samples;
}

// Bitwise equality; memcmp must not see the null data() of an empty vector.
bool sameBits(const float* a, const float* b, size_t count) {
    return count == 0 || std::memcmp(a, b, count * sizeof(float)) == 0;
}

bool allFinite(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

int64_t takeRate(FuzzedDataProvider& in) {
    static const int64_t common[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000, 192000, 1, 3};
    if (in.ConsumeBool()) return in.PickValueInArray(common);
    return in.ConsumeIntegralInRange<int64_t>(1, 1000000);
}

void fuzzResampler(FuzzedDataProvider& in) {
    const int64_t from = takeRate(in);
    const int64_t to = in.ConsumeBool() ? 16000 : takeRate(in);
    const bool raw = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const std::vector<float> x = takeSamples(in, 3000, raw);
    const int64_t n = static_cast<int64_t>(x.size());

    const SincResampler::Plan plan = SincResampler::makePlan(from, to);
    const int64_t g = std::gcd(from, to);
    if (plan.originalFrequency != from / g || plan.targetFrequency != to / g) fail("resampler", "reduced rates");
    const double base = static_cast<double>(std::min(from / g, to / g)) * 0.99;
    const int64_t width = static_cast<int64_t>(std::ceil(6.0 * static_cast<double>(from / g) / base));
    if (plan.baseFrequency != base || plan.width != width || plan.kernelLength != 2 * width + from / g) {
        fail("resampler", "plan differs from the formulas for " + std::to_string(from) + " -> " + std::to_string(to));
    }
    const int64_t expected = static_cast<int64_t>(
        std::ceil(static_cast<double>(to / g) * static_cast<double>(n) / static_cast<double>(from / g)));
    if (from != to && SincResampler::outputCount(plan, n) != expected) fail("resampler", "outputCount");

    // Work bound: outputs times the taps inside the kernel's support, and the
    // trimmed table (phases times taps); keeps each input well under a second.
    const double taps = 12.0 * static_cast<double>(from / g) / base + 2.0;
    if (from != to && (static_cast<double>(expected) * taps > 1e7 || static_cast<double>(to / g) * taps > 4e6)) return;

    const std::vector<float> y = SincResampler::resample(x, from, to);
    if (from == to) {
        if (y.size() != x.size() || !sameBits(y.data(), x.data(), x.size())) {
            fail("resampler", "equal rates changed the samples");
        }
        return;
    }
    if (static_cast<int64_t>(y.size()) != (n == 0 ? 0 : expected)) {
        fail("resampler", std::to_string(n) + " samples " + std::to_string(from) + " -> " + std::to_string(to) +
                              " gave " + std::to_string(y.size()) + ", expected " + std::to_string(expected));
    }
    if (!raw) {
        for (float v : y) {
            if (!std::isfinite(v) || std::fabs(v) > 4.0f)
                fail("resampler", "output " + std::to_string(v) + " for input in [-1, 1]");
        }
    }

    // The stream, fed in blocks of fuzzed sizes, gives the same samples.
    SincResampler::Stream stream(from, to);
    std::vector<float> streamed;
    size_t offset = 0;
    while (offset < x.size()) {
        const size_t block = std::min(x.size() - offset, in.ConsumeIntegralInRange<size_t>(0, 700));
        stream.push(std::span<const float>(x).subspan(offset, block), streamed);
        offset += block;
        if (block == 0 && in.remaining_bytes() == 0) {
            stream.push(std::span<const float>(x).subspan(offset), streamed);
            offset = x.size();
        }
    }
    stream.finish(streamed);
    if (streamed.size() != y.size()) {
        fail("resampler",
             "stream gave " + std::to_string(streamed.size()) + " samples, resample " + std::to_string(y.size()));
    }
    for (size_t i = 0; i < y.size(); ++i) {
        const bool same =
            std::memcmp(&streamed[i], &y[i], sizeof(float)) == 0 || (std::isnan(streamed[i]) && std::isnan(y[i]));
        if (!same) fail("resampler", "stream differs at " + std::to_string(i));
    }

    // Small tables: every output equals the dot product with the full kernel row.
    const int64_t kernelLength = plan.kernelLength;
    if (raw || static_cast<double>(plan.targetFrequency) * static_cast<double>(kernelLength) > 2e5) return;
    const std::vector<float> kernels = SincResampler::makeKernels(plan.originalFrequency, plan.targetFrequency,
                                                                  plan.baseFrequency, plan.width, kernelLength);
    if (static_cast<int64_t>(kernels.size()) != plan.targetFrequency * kernelLength)
        fail("resampler", "kernel table size");
    for (int64_t q = 0; q < static_cast<int64_t>(y.size()); ++q) {
        const int64_t block = q / plan.targetFrequency, phase = q % plan.targetFrequency;
        double sum = 0;
        for (int64_t j = 0; j < kernelLength; ++j) {
            const int64_t k = block * plan.originalFrequency + j - plan.width;
            if (k >= 0 && k < n) sum += static_cast<double>(kernels[phase * kernelLength + j]) * x[k];
        }
        if (std::fabs(sum - y[q]) > 1e-4) {
            fail("resampler", "output " + std::to_string(q) + " is " + std::to_string(y[q]) + ", kernel table gives " +
                                  std::to_string(sum));
        }
    }
}

void fuzzSplitter(FuzzedDataProvider& in) {
    static const float thresholds[] = {50.0f, 0.0f, -1.0f, 1e-3f, 20.0f, 200.0f};
    float topDB;
    if (in.ConsumeBool()) {
        topDB = in.PickValueInArray(thresholds);
    } else {
        const uint32_t bits = in.ConsumeIntegral<uint32_t>();
        std::memcpy(&topDB, &bits, sizeof topDB);
    }
    const bool defaults = in.ConsumeBool();
    const int64_t frameLength = defaults ? 2048 : in.ConsumeIntegralInRange<int64_t>(1, 4096);
    const int64_t hopLength = defaults ? 512 : in.ConsumeIntegralInRange<int64_t>(1, 2048);
    const bool raw = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    std::vector<float> x = takeSamples(in, 6000, raw);
    // a loud burst in a quiet signal makes silence worth removing
    if (!x.empty() && in.ConsumeBool()) {
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, x.size() - 1);
        const size_t len = in.ConsumeIntegralInRange<size_t>(1, x.size() - at);
        for (size_t i = 0; i < x.size(); ++i) x[i] *= (i >= at && i < at + len) ? 1.0f : 1e-4f;
    }
    const int64_t n = static_cast<int64_t>(x.size());

    const std::vector<int64_t> bounds = SilenceSplitter::activeBoundaries(x, topDB, frameLength, hopLength);
    const int64_t pad = frameLength / 2;
    const int64_t frames = std::max<int64_t>(0, (n + 2 * pad - frameLength) / hopLength) + 1;
    if (bounds.size() % 2 != 0) fail("splitter", "odd number of boundaries");
    for (size_t i = 0; i < bounds.size(); ++i) {
        if (bounds[i] < 0 || bounds[i] > frames || (i > 0 && bounds[i] <= bounds[i - 1])) {
            fail("splitter", "boundaries out of order or beyond " + std::to_string(frames) + " frames");
        }
    }
    std::vector<float> expected;
    if (bounds.empty()) {
        expected = x;
    } else {
        for (size_t i = 0; i < bounds.size(); i += 2) {
            const int64_t start = std::min(hopLength * bounds[i], n), end = std::min(hopLength * bounds[i + 1], n);
            if (start < end) expected.insert(expected.end(), x.begin() + start, x.begin() + end);
        }
    }
    const std::vector<SilenceSplitter::SampleRange> ranges =
        SilenceSplitter::keptRanges(x, topDB, frameLength, hopLength);
    std::vector<float> y = x;
    SilenceSplitter::keepRangesInPlace(y, ranges);
    if (y.size() != expected.size() || !sameBits(y.data(), expected.data(), y.size())) {
        fail("splitter", "result is not the stretches its boundaries name");
    }
    int64_t keptSamples = 0;
    for (const SilenceSplitter::SampleRange& range : ranges) {
        if (range.startSample >= range.endSample) fail("splitter", "an empty kept stretch");
        keptSamples += range.endSample - range.startSample;
    }
    if (keptSamples != static_cast<int64_t>(y.size())) fail("splitter", "kept stretches do not sum to the result");

    // Direct evaluation of each frame's decision, skipped near ties.
    if (raw || !std::isfinite(topDB) || static_cast<double>(frames) * static_cast<double>(frameLength) > 4e6) return;
    std::vector<float> level(static_cast<size_t>(frames));
    float loudest = 0;
    for (int64_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (int64_t j = 0; j < frameLength; ++j) {
            const int64_t k = i * hopLength - pad + j;
            if (k >= 0 && k < n) sum += static_cast<double>(x[k]) * x[k];
        }
        level[i] = static_cast<float>(std::sqrt(sum / static_cast<double>(frameLength)));
        loudest = std::max(loudest, level[i]);
    }
    const double ref = 10.0 * std::log10(std::max(1e-10, static_cast<double>(loudest) * loudest));
    std::vector<bool> active(static_cast<size_t>(frames), false);
    for (size_t i = 0; i < bounds.size(); i += 2) {
        for (int64_t f = bounds[i]; f < bounds[i + 1]; ++f) active[f] = true;
    }
    for (int64_t i = 0; i < frames; ++i) {
        const double db = 10.0 * std::log10(std::max(1e-10, static_cast<double>(level[i]) * level[i])) - ref;
        if (std::fabs(db + topDB) < 0.01) continue;  // a tie up to rounding
        if ((db > -topDB) != active[i]) {
            fail("splitter", "frame " + std::to_string(i) + " at " + std::to_string(db) + " dB judged " +
                                 (active[i] ? "active" : "silent") + " with topDB " + std::to_string(topDB));
        }
    }
}

std::vector<float> melMatrix(const std::vector<float>& x, int32_t spectroType, int32_t* framesOut = nullptr) {
    MelSpecD engine;
    engine.setSpectroType(spectroType);
    engine.setSignal(x.data(), static_cast<int32_t>(x.size()));
    if (framesOut) *framesOut = engine.getNumFrames();
    const float* m = engine.getMelSpectro();
    return std::vector<float>(m, m + MelSpecD::kMaxLength * MelSpecD::kMelWinSize);
}

void fuzzMel(FuzzedDataProvider& in) {
    const bool raw = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    std::vector<float> x = takeSamples(in, 2500, raw);
    // tile the input up to a fuzzed length, so long signals (over 1024 frames) come up too
    if (!x.empty() && in.ConsumeBool()) {
        const size_t longest = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? 180000 : 20000;
        const size_t length = in.ConsumeIntegralInRange<size_t>(x.size(), std::max(x.size(), longest));
        const size_t period = x.size();
        x.resize(length);
        for (size_t i = period; i < length; ++i) x[i] = x[i - period];
    }
    const int64_t n = static_cast<int64_t>(x.size());
    const bool finiteInput =
        allFinite(x) && std::all_of(x.begin(), x.end(), [](float v) { return std::fabs(v) <= 1e6f; });

    int32_t frames = -1;
    const std::vector<float> fft = melMatrix(x, 2, &frames);
    int64_t expectedFrames = (n - recipe::kDftSize) / recipe::kHopSamples + 2;
    if (expectedFrames < 0) expectedFrames = 0;
    if (frames != expectedFrames) {
        fail("mel", std::to_string(n) + " samples gave " + std::to_string(frames) + " frames, expected " +
                        std::to_string(expectedFrames));
    }
    const float fill = static_cast<float>(recipe::normalisedLogMel(0.0));
    const float floorValue = static_cast<float>(recipe::normalisedLogMel(std::log(recipe::kLogFloor)));
    for (int t = 0; t < MelSpecD::kMaxLength; ++t) {
        for (int m = 0; m < MelSpecD::kMelWinSize; ++m) {
            const float v = fft[t * recipe::kMelBands + m];
            if (t >= frames) {
                if (v != fill) fail("mel", "fill frame " + std::to_string(t) + " holds " + std::to_string(v));
            } else if (finiteInput && (!std::isfinite(v) || v < floorValue - 1e-6f)) {
                fail("mel", "frame " + std::to_string(t) + " band " + std::to_string(m) + " is " + std::to_string(v));
            }
        }
    }

    // Another signal through the recycled buffers, then the first one again.
    std::vector<float> other = takeSamples(in, 2000, false);
    if (in.ConsumeBool()) other.resize(in.ConsumeIntegralInRange<size_t>(0, 30000), 0.25f);
    melMatrix(other, in.ConsumeBool() && other.size() <= 8000 ? 1 : 2);
    const std::vector<float> again = melMatrix(x, 2);
    if (!sameBits(again.data(), fft.data(), fft.size())) {
        fail("mel", "the same signal gave different features after another one");
    }

    // The direct DFT path agrees wherever a band carries real energy.
    if (finiteInput && n <= 8000) {
        const std::vector<float> direct = melMatrix(x, 1);
        for (int t = 0; t < frames && t < MelSpecD::kMaxLength; ++t) {
            float top = -1e30f;
            for (int m = 0; m < recipe::kMelBands; ++m) top = std::max(top, direct[t * recipe::kMelBands + m]);
            for (int m = 0; m < recipe::kMelBands; ++m) {
                const float a = direct[t * recipe::kMelBands + m], b = fft[t * recipe::kMelBands + m];
                // bands within 1e-3 of the frame's strongest (ln 1e3 / 9.138 = 0.756)
                if (a > top - 0.75f && std::fabs(a - b) > 2e-3f) {
                    fail("mel", "direct and FFT paths differ at frame " + std::to_string(t) + " band " +
                                    std::to_string(m) + ": " + std::to_string(a) + " vs " + std::to_string(b));
                }
            }
        }
    }

    // The builder: the engine's matrix in a [1, 1024, 128] tensor, or the refusal.
    try {
        const auto tensor = MelSpectrogram::makeMLMultiArray(x);
        if (x.empty()) fail("mel", "makeMLMultiArray accepted an empty input");
        const std::vector<int64_t> shape(recipe::kInputShape.begin(), recipe::kInputShape.end());
        if (!tensor || tensor->shape() != shape || tensor->count() != recipe::kFrames * recipe::kMelBands) {
            fail("mel", "tensor shape");
        }
        if (!sameBits(tensor->data(), fft.data(), fft.size())) {
            fail("mel", "tensor differs from the engine's matrix");
        }
    } catch (const HelperError& error) {
        if (!x.empty() || std::string(error.what()) != "No samples available for Obj-C mel generation" ||
            error.errorCase() != HelperError::Case::invalidRequest) {
            fail("mel", std::string("makeMLMultiArray refused: ") + error.what());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: fuzzResampler(in); break;
        case 1: fuzzSplitter(in); break;
        default: fuzzMel(in); break;
    }
    return 0;
}
