/*
 * Decodes a file to 16 kHz mono and reduces it to one peak per time bin, laid out on the original
 * timeline. PeakCollector does the placing, fed either once with the held samples or piece by
 * piece from the stream.
 */
#include "instrument_classify_envelope.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "audio/AudioReader.h"

namespace instrument_classify {
namespace {

constexpr int64_t sampleRate = 16000;

// Kept samples arriving in order, placed back at their original positions.
class PeakCollector {
public:
    PeakCollector(const coreml::AudioReader::Mono16kAudio& audio, Envelope& envelope)
        : ranges_(audio.keptRanges), envelope_(envelope) {
        binSamples_ = static_cast<int64_t>(std::llround(envelope.binSeconds * sampleRate));
        // Rounded up so a partial last bin gets its place: with 160 samples a bin, 16001 samples
        // need 101 bins. Bins that no kept sample reaches stay 0.
        envelope.peaks.assign(static_cast<size_t>((audio.originalSampleCount + binSamples_ - 1) / binSamples_), 0.0f);
    }

    void push(std::span<const float> samples) {
        for (const float sample : samples) {
            // endSample is exclusive. With ranges 0 to 160 and 320 to 480, the 161st kept sample
            // finds position_ at 160, moves to 320 and lands in bin 2. The loop also passes over
            // empty ranges. range_ and position_ survive between calls, so it does not matter
            // where the stream is divided, only that samples arrive in order.
            while (range_ < ranges_.size() && position_ >= ranges_[range_].endSample) {
                ++range_;
                if (range_ < ranges_.size()) position_ = ranges_[range_].startSample;
            }
            if (range_ >= ranges_.size()) return;
            if (position_ < ranges_[range_].startSample) position_ = ranges_[range_].startSample;
            const auto bin = static_cast<size_t>(position_ / binSamples_);
            if (bin < envelope_.peaks.size()) envelope_.peaks[bin] = std::max(envelope_.peaks[bin], std::fabs(sample));
            ++position_;
        }
    }

private:
    const std::vector<coreml::AudioReader::SampleRange>& ranges_;
    Envelope& envelope_;
    int64_t binSamples_ = 1;
    size_t range_ = 0;
    int64_t position_ = 0;  // original position of the next kept sample
};

}  // namespace

Envelope readEnvelope(const std::string& path, int64_t heldSignalLimitBytes) {
    Envelope envelope;
    envelope.binSeconds = envelopeBinSeconds;
    coreml::AudioReader::AudioFile file(path, heldSignalLimitBytes);
    const coreml::AudioReader::Mono16kAudio audio = file.readMono16k();
    PeakCollector collector(audio, envelope);
    if (audio.held) {
        collector.push(audio.samples);
    } else {
        file.streamKept(audio, {}, [&](std::span<const float> samples) { collector.push(samples); });
    }
    return envelope;
}

}  // namespace instrument_classify
