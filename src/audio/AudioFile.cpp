// The two passes: the first keeps the block energies silence removal needs (and the
// signal, while it fits the held-signal limit); the second decodes again and hands the
// kept samples over as they come, checked against the first pass's energies.
#include "audio/AudioFile.h"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "audio/LargeBuffer.h"
#include "base/HelperError.h"
#include "base/HostTexts.h"
#include "features/FeatureRecipe.h"

namespace coreml::AudioReader {
namespace {

// Upper bound of the up-front output reservation (4 hours at 16 kHz); a longer file grows it.
constexpr int64_t maxReservedSamples = int64_t{4} * 3600 * recipe::kSampleRate;
// The container's duration is trusted for the reservation only as far as the file's size
// could hold it: a few hundred bytes can declare days of audio and would reserve a
// gigabyte. Real codecs stay far below this many output samples per byte (even FLAC of
// digital silence); a file beyond it only grows its buffer as it decodes.
constexpr int64_t maxReservedSamplesPerByte = 1024;

// Far beyond any real file, and small enough that no sum of estimates overflows.
constexpr int64_t maxEstimateBytes = int64_t{1} << 50;

}  // namespace

int64_t streamedReadBytes(int64_t sampleCount) {
    // Per block: its energy in each pass, its peak, and its share of the frame sums
    // that silence removal adds up once.
    constexpr int64_t bytesPerBlock = 4 * static_cast<int64_t>(sizeof(float));
    const int64_t blocks =
        std::clamp<int64_t>(sampleCount, 0, maxEstimateBytes) / SilenceSplitter::kDefaultHopLength + 1;
    return std::min(maxEstimateBytes, kDecodingOverheadBytes + blocks * bytesPerBlock);
}

int64_t heldReadBytes(const Mono16kAudio& audio) {
    const auto rangeBytes = static_cast<int64_t>(audio.keptRanges.capacity() * sizeof(SampleRange));
    if (!audio.held) return rangeBytes + streamedReadBytes(audio.originalSampleCount);
    return rangeBytes + static_cast<int64_t>(audio.samples.capacity() * sizeof(float));
}

struct AudioFile::Opened {
    Opened(std::unique_ptr<AudioDecoder> opened, FoundAudioFile found, int64_t heldSignalLimitBytes)
        : file(std::move(found)),
          heldSignalLimitBytes(std::max<int64_t>(0, heldSignalLimitBytes)),
          decoder(std::move(opened)) {}
    FoundAudioFile file;
    int64_t heldSignalLimitBytes;
    std::unique_ptr<AudioDecoder> decoder;  // until the first pass has read it
    // The first pass's energies, when the signal was not held: the second pass must match them.
    std::optional<SilenceSplitter::BlockLevels> firstPassLevels;
};

AudioFile::AudioFile(const std::string& path, int64_t heldSignalLimitBytes)
    : AudioFile(requireAudioFile(path), heldSignalLimitBytes) {}
AudioFile::AudioFile(const FoundAudioFile& file, int64_t heldSignalLimitBytes)
    : opened_(std::make_unique<Opened>(std::make_unique<AudioDecoder>(file), file, heldSignalLimitBytes)) {}
AudioFile::~AudioFile() = default;
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

bool AudioFile::expectsTwoPasses() const noexcept {
    try {
        return opened_ && opened_->decoder && opened_->decoder->estimatedSignalBytes() > opened_->heldSignalLimitBytes;
    } catch (...) {
        return false;
    }
}

int64_t AudioFile::estimatedDecodedBytes() const noexcept {
    try {
        if (!opened_ || !opened_->decoder) return kDecodingOverheadBytes;
        const int64_t signalBytes = opened_->decoder->estimatedSignalBytes();
        if (expectsTwoPasses()) return streamedReadBytes(signalBytes / static_cast<int64_t>(sizeof(float)));
        return std::min(maxEstimateBytes, signalBytes + kDecodingOverheadBytes);
    } catch (...) {
        return kDecodingOverheadBytes;
    }
}

Mono16kAudio AudioFile::readMono16k(const DecodeProgress& progress, bool measurePeak) {
    if (!opened_ || !opened_->decoder) throw std::logic_error("AudioFile::readMono16k called twice");
    const std::unique_ptr<AudioDecoder> decoder = std::move(opened_->decoder);
    const int64_t heldSampleLimit = opened_->heldSignalLimitBytes / static_cast<int64_t>(sizeof(float));
    bool holding = decoder->estimatedSignalBytes() <= opened_->heldSignalLimitBytes;

    SilenceSplitter::BlockLevels levels(measurePeak);
    std::vector<float> samples;
    auto started = [&](const SincResampler::Stream& resampler, double sampleRate) {
        const int64_t expected = decoder->estimatedFrames(sampleRate);
        if (expected <= 0) return;
        int64_t reserve = std::min(maxReservedSamples, SincResampler::outputCount(resampler.plan(), expected));
        if (const int64_t bytes = decoder->fileBytes(); bytes > 0) {
            reserve = std::min(reserve, bytes * maxReservedSamplesPerByte);
        }
        try {
            levels.reserveFor(withSlack(reserve));
            if (holding) audio::reserveSamples(samples, static_cast<size_t>(withSlack(reserve)));
        } catch (const std::bad_alloc&) {
            throw HelperError::invalidRequest(std::string(host::kNoAudioBufferText));
        }
    };
    auto appended = [&](size_t from) {
        levels.push(std::span<const float>(samples).subspan(from));
        if (!holding) {
            samples.clear();
        } else if (static_cast<int64_t>(samples.size()) > heldSampleLimit) {
            // Longer than its container said: from here on only the energies are kept.
            holding = false;
            std::vector<float>().swap(samples);
        }
    };
    decodeMono16k(*decoder, progress, samples, started, appended);

    Mono16kAudio audio;
    audio.originalSampleCount = levels.sampleCount();
    audio.declaredSampleCount = decoder->declaredSamples(levels.sampleCount());
    audio.keptRanges = levels.keptRanges();
    for (const SampleRange& range : audio.keptRanges) audio.keptSampleCount += range.endSample - range.startSample;
    audio.peakAmplitude = levels.peakAmplitude(audio.keptRanges);
    audio.held = holding;
    if (!holding) {
        opened_->firstPassLevels.emplace(std::move(levels));
        return audio;
    }
    SilenceSplitter::keepRangesInPlace(samples, audio.keptRanges);
    // Return the room of a reservation the result no longer needs (a container that
    // overstated its duration, or long silences).
    if (samples.capacity() - samples.size() > samples.size() / 4 + (size_t{1} << 20)) samples.shrink_to_fit();
    audio.samples = std::move(samples);
    opened_.reset();
    return audio;
}

void AudioFile::streamKept(const Mono16kAudio& firstPass, const DecodeProgress& progress, const KeptSamplesSink& sink) {
    if (!opened_ || !opened_->firstPassLevels) {
        throw std::logic_error("AudioFile::streamKept needs a first pass that did not hold the signal");
    }
    const std::unique_ptr<Opened> opened = std::move(opened_);
    // The file checked before the first pass, not whatever its path names now: another
    // file (a FIFO among them) is not opened.
    if (!isSameFile(opened->file)) throw std::runtime_error("audio file changed while it was read");
    AudioDecoder decoder(opened->file);
    SilenceSplitter::BlockLevels levels;
    levels.reserveFor(firstPass.originalSampleCount);
    const std::vector<SampleRange>& ranges = firstPass.keptRanges;
    size_t rangeIndex = 0;
    int64_t position = 0;  // 16 kHz samples of the signal before output[0]
    std::vector<float> output;
    auto appended = [&](size_t /*from*/) {
        const std::span<const float> piece(output);
        levels.push(piece);
        const int64_t end = position + static_cast<int64_t>(piece.size());
        for (; rangeIndex < ranges.size() && ranges[rangeIndex].startSample < end; ++rangeIndex) {
            const int64_t first = std::max(ranges[rangeIndex].startSample, position);
            const int64_t last = std::min(ranges[rangeIndex].endSample, end);
            if (first < last)
                sink(piece.subspan(static_cast<size_t>(first - position), static_cast<size_t>(last - first)));
            if (ranges[rangeIndex].endSample > end) break;  // continues in the next piece
        }
        position = end;
        output.clear();
    };
    decodeMono16k(
        decoder, progress, output, [](const SincResampler::Stream&, double) {}, appended);
    // A file replaced or rewritten between the passes would otherwise give chunks of
    // another signal cut where the first one was silent.
    if (!levels.sameEnergies(*opened->firstPassLevels)) {
        throw std::runtime_error("audio file changed while it was read");
    }
}

}  // namespace coreml::AudioReader
