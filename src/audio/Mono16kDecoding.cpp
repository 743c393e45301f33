// The decoding loop: frames are gathered into batches for the resampler, each cut so
// that its output stays bounded however the source rate multiplies it.
#include "audio/Mono16kDecoding.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "audio/DownMix.h"
#include "base/HelperError.h"
#include "base/HostTexts.h"
#include "features/FeatureRecipe.h"

namespace coreml::AudioReader {
namespace {

constexpr int64_t targetSampleRate = recipe::kSampleRate;
// Mono samples gathered before each resampler push.
constexpr size_t batchSamples = 32768;
constexpr int64_t maxSourceSampleRate = 4'000'000;

}  // namespace

int64_t wholeSampleRate(double sampleRate) {
    if (!std::isfinite(sampleRate)) return 0;
    const double rounded = std::round(sampleRate);
    // Rates beyond 1e12 Hz are refused too: no resampling plan could serve them.
    if (rounded <= 0.0 || rounded > 1e12 || std::fabs(sampleRate - rounded) >= 0.5) return 0;
    return static_cast<int64_t>(rounded);
}

void decodeMono16k(AudioDecoder& decoder, const DecodeProgress& progress, std::vector<float>& output,
                   const ResamplingStarted& started, const SamplesAppended& appended) {
    DownMixer mixer;
    std::optional<int64_t> sourceRate;
    std::optional<SincResampler::Stream> resampler;
    auto start = [&](double sampleRate) {
        sourceRate = wholeSampleRate(sampleRate);
        if (*sourceRate == 0) return;  // judged after decoding, so decoding failures come first
        // No audio format goes near this; a forged header above it would cost the
        // resampler gigabytes and seconds per file.
        if (*sourceRate > maxSourceSampleRate) {
            throw std::runtime_error("unsupported sample rate: " + std::to_string(*sourceRate) + " Hz (at most " +
                                     std::to_string(maxSourceSampleRate) + " Hz)");
        }
        resampler.emplace(*sourceRate, targetSampleRate);
        started(*resampler, sampleRate);
    };
    auto resample = [&](std::span<const float> input) {
        const size_t from = output.size();
        resampler->push(input, output);
        appended(from);
    };
    // Decoded frames are short (often about a thousand samples); the resampler works
    // better on longer runs, so mono samples are gathered into batches first. A batch
    // is cut where its output would pass batchSamples, however the file's rate
    // multiplies it: one push of a 1 Hz file's frame would be a gigabyte at 16 kHz.
    // How the input is split changes no sample (SincResampler::Stream).
    std::vector<float> batch;
    batch.reserve(batchSamples);
    size_t pushSamples = batchSamples;
    int64_t decodedFrames = 0;
    double expectedSeconds = 0.0;
    decoder.decodeAll([&](const AVFrame& frame) {
        std::span<const float> mono = mixer.mix(frame);
        if (!sourceRate) {
            start(frame.sample_rate > 0 ? frame.sample_rate : decoder.sampleRate());
            if (resampler) {
                pushSamples = static_cast<size_t>(std::clamp<int64_t>(
                    static_cast<int64_t>(batchSamples) * *sourceRate / targetSampleRate, 1, batchSamples));
            }
        }
        if (!resampler) return;
        while (!mono.empty()) {
            const size_t taken = std::min(mono.size(), pushSamples - std::min(pushSamples, batch.size()));
            batch.insert(batch.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(taken));
            mono = mono.subspan(taken);
            if (batch.size() < pushSamples) break;
            resample(batch);
            decodedFrames += static_cast<int64_t>(batch.size());
            batch.clear();
            if (progress) {
                if (expectedSeconds == 0.0) {
                    expectedSeconds = static_cast<double>(decoder.estimatedFrames(1.0));
                }
                progress(static_cast<double>(decodedFrames) / static_cast<double>(*sourceRate), expectedSeconds);
            }
        }
    });
    if (!sourceRate) start(decoder.sampleRate());
    if (!resampler) throw HelperError::invalidRequest(std::string(host::kBadSampleRateText));
    resample(batch);
    const size_t from = output.size();
    resampler->finish(output);
    appended(from);
}

}  // namespace coreml::AudioReader
