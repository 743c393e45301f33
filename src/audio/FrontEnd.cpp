// The front end: a file's kept samples cut into chunks where they lie (held) or as
// they are decoded again (read twice), and a chunk's features.
#include "audio/FrontEnd.h"

#include <vector>

#include "audio/AudioChunker.h"
#include "base/MLMultiArray.h"
#include "features/FeatureRecipe.h"
#include "features/MelSpectrogram.h"

namespace coreml::FrontEnd {

using recipe::kChunkSeconds;
using recipe::kSampleRate;

std::shared_ptr<MLMultiArray> chunkFeatures(std::span<const float> samples) {
    // Declared outside the call so that whatever zeroFilled stores in it lasts until the features
    // are made.
    std::vector<float> padded;
    return MelSpectrogram::makeMLMultiArray(
        AudioReader::zeroFilled(samples, static_cast<size_t>(recipe::kChunkSamples), padded));
}

ChunkedFile::ChunkedFile(const AudioReader::FoundAudioFile& file, int64_t heldSignalLimitBytes)
    : audioFile_(file, heldSignalLimitBytes) {}

ChunkedFile::ChunkedFile(const std::string& path) : audioFile_(path) {}

int64_t ChunkedFile::estimatedBytes() const noexcept { return audioFile_.estimatedDecodedBytes() + kChunkWorkBytes; }

// The answer stays in audio_, which heldBytes, chunkCount and forEachChunk work from; before this
// call they would see an empty held signal.
const AudioReader::Mono16kAudio& ChunkedFile::read(const AudioReader::DecodeProgress& progress, bool measurePeak) {
    audio_ = audioFile_.readMono16k(progress, measurePeak);
    return audio_;
}

int64_t ChunkedFile::heldBytes() const { return AudioReader::heldReadBytes(audio_) + kChunkWorkBytes; }

size_t ChunkedFile::chunkCount() const {
    // Counts from keptSampleCount because samples is empty for a signal read twice. At 16 kHz a
    // 10-second chunk is 160000 samples, so 400000 kept samples give 3 chunks.
    return static_cast<size_t>(AudioReader::chunkCount(audio_.keptSampleCount, kSampleRate, kChunkSeconds));
}

void ChunkedFile::forEachChunk(const AudioReader::DecodeProgress& progress, const ChunkSink& sink) {
    size_t index = 0;
    // Both branches deliver through this lambda, so chunks are numbered from 0 in either case.
    auto next = [&](std::span<const float> samples) { sink(Chunk{index++, samples}); };
    if (audio_.held) {
        const AudioReader::ChunkList chunks(audio_.samples, kSampleRate, kChunkSeconds);
        for (size_t i = 0; i < chunks.size(); ++i) next(chunks[i]);
        return;
    }
    AudioReader::ChunkStream chunks(kSampleRate, kChunkSeconds, next);
    audioFile_.streamKept(audio_, progress, [&](std::span<const float> samples) { chunks.push(samples); });
    // Delivers the zero-filled last chunk, so it must follow the last push. If streamKept throws,
    // this is skipped and no partial chunk reaches the sink.
    chunks.finish();
}

void forEachChunkFeatures(const std::string& path,
                          const std::function<void(size_t index, const MLMultiArray& features)>& sink) {
    ChunkedFile file(path);
    file.read();
    // The path constructor sets no held-signal limit, so the chunks come from memory and the empty
    // progress goes unused.
    file.forEachChunk({}, [&](const Chunk& chunk) { sink(chunk.index, *chunkFeatures(chunk.samples)); });
}

}  // namespace coreml::FrontEnd
