// FrontEnd: the one path from an audio file to the model's inputs. The file is read as
// 16 kHz mono with its silent stretches removed (AudioFile.h), its kept samples are cut
// into 10-second chunks (AudioChunker.h), and each chunk, filled up with zeros to its
// full length, becomes the model's [1, 1024, 128] log-mel input
// (features/MelSpectrogram.h). The helper's classifier, the training extractor and the
// benchmarks all go through it, so a model is fed the features it was trained on.
//
//   FrontEnd::ChunkedFile file(found, heldSignalLimitBytes);  // opens: estimatedBytes()
//   file.read(progress);                                      // decodes: audio(), heldBytes()
//   file.forEachChunk(progress, [](const FrontEnd::Chunk& chunk) {
//       use(FrontEnd::chunkFeatures(chunk.samples));
//   });
// or every chunk's features of a file in one call:
//   FrontEnd::forEachChunkFeatures(path, [](size_t index, const MLMultiArray& features) { ... });
//
// A ChunkedFile belongs to one thread at a time; different files, and chunkFeatures
// calls, are independent and may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "audio/AudioFile.h"
#include "audio/AudioFileCheck.h"

namespace coreml {

class MLMultiArray;

namespace FrontEnd {

// Held while a chunk becomes features, besides the read itself: the zero-filled last
// chunk, its feature array and the model input made from that.
inline constexpr int64_t kChunkWorkBytes = int64_t{2} << 20;

// One chunk of a file's kept samples, in time order.
struct Chunk {
    size_t index = 0;                // 0-based
    std::span<const float> samples;  // at most recipe::kChunkSamples; valid during the call only
};

// Receives the chunks in order; an exception it throws ends the reading and propagates.
using ChunkSink = std::function<void(const Chunk& chunk)>;

// The model input of a chunk's samples: them followed by zeros up to
// recipe::kChunkSamples, as [1, 1024, 128] log-mel features. Throws what
// MelSpectrogram::makeMLMultiArray throws.
std::shared_ptr<MLMultiArray> chunkFeatures(std::span<const float> samples);

// A file on its way to chunks: opened, then read (held whole, or for a signal beyond
// the held-signal limit the first of two passes, AudioFile), then cut into chunks.
// Opening throws what AudioFile throws; the other calls what their reads throw.
class ChunkedFile {
public:
    explicit ChunkedFile(const AudioReader::FoundAudioFile& file,
                         int64_t heldSignalLimitBytes = AudioReader::kNoHeldSignalLimit);
    explicit ChunkedFile(const std::string& path);  // checks the path first, no held-signal limit

    // Whether the container's duration puts the signal beyond the held-signal limit.
    bool expectsTwoPasses() const noexcept { return audioFile_.expectsTwoPasses(); }
    // Bytes reading and chunking the file will hold at their peak, from what the
    // container declares (AudioFile::estimatedDecodedBytes and kChunkWorkBytes). Before
    // read() only; never throws.
    int64_t estimatedBytes() const noexcept;

    // Decodes the file (AudioFile::readMono16k): the kept samples when held, else the
    // first pass. `measurePeak` fills peakAmplitude. Once, before forEachChunk.
    const AudioReader::Mono16kAudio& read(const AudioReader::DecodeProgress& progress = {}, bool measurePeak = false);
    const AudioReader::Mono16kAudio& audio() const noexcept { return audio_; }
    // Bytes the read holds from now until the chunks are done (heldReadBytes and
    // kChunkWorkBytes). After read().
    int64_t heldBytes() const;
    // Chunks the kept samples give: at least 1 (an empty signal gives one of zeros).
    size_t chunkCount() const;
    // Whether forEachChunk decodes the file again (its second pass) to give the chunks.
    bool chunksDecode() const noexcept { return !audio_.held; }

    // Hands every chunk to `sink`, in order, chunkCount() in all. A held signal's
    // chunks are views into it, the last one shorter when the signal ends inside it; a
    // signal read twice is decoded again (`progress` follows that pass) and its chunks
    // come full length, the last one zero-filled. chunkFeatures gives the same features
    // for both. Once, after read().
    void forEachChunk(const AudioReader::DecodeProgress& progress, const ChunkSink& sink);

private:
    AudioReader::AudioFile audioFile_;
    AudioReader::Mono16kAudio audio_;
};

// The features of every chunk of the file at `path`, read whole, in order: `sink`
// gets each chunk's index and its chunkFeatures. Throws what ChunkedFile throws.
void forEachChunkFeatures(const std::string& path,
                          const std::function<void(size_t index, const MLMultiArray& features)>& sink);

}  // namespace FrontEnd
}  // namespace coreml
