// The fixed-length chunker: consecutive chunks of sampleRate * seconds samples, the
// last filled up with zeros; an empty input gives one all-zero chunk; a length <= 0
// gives none. A held signal is cut in place (ChunkList), a streamed one as it
// arrives (ChunkStream); both give the same chunks.
//
// The functions are stateless; a ChunkList or ChunkStream belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace coreml::AudioReader {

// The number of chunks `sampleCount` samples give (0 for a length <= 0).
int64_t chunkCount(int64_t sampleCount, int64_t sampleRate, int64_t seconds);

// The chunks of a held signal without copying anything: every chunk is a view into
// `samples`, the last one shorter than chunkLength() when the signal ends inside it
// (empty for an empty input). The consumer fills it up with zeros (zeroFilled), so
// that a file's zero fill exists only while it is used. `samples` must outlive the list.
class ChunkList {
public:
    ChunkList(std::span<const float> samples, int64_t sampleRate, int64_t seconds);
    size_t size() const noexcept { return count_; }
    size_t chunkLength() const noexcept { return static_cast<size_t>(chunkLength_); }
    std::span<const float> operator[](size_t index) const;

private:
    std::span<const float> samples_;
    int64_t chunkLength_ = 0;
    size_t count_ = 0;
};

// `chunk` at `length` samples: the chunk itself when it is that long already, else a
// copy in `storage` followed by zeros (a file's last chunk, as the model hears it).
// The span returned is valid while `chunk` and `storage` are.
std::span<const float> zeroFilled(std::span<const float> chunk, size_t length, std::vector<float>& storage);

// The same chunks for a signal that arrives piece by piece and is never held whole:
// push() hands `ready` each full chunk as soon as it is complete, finish() the
// zero-filled last one (or the one all-zero chunk of an empty signal). Holds one
// chunk; a chunk handed over is valid during the call only. An exception `ready`
// throws propagates. The length must be positive.
class ChunkStream {
public:
    using ChunkSink = std::function<void(std::span<const float> chunk)>;
    ChunkStream(int64_t sampleRate, int64_t seconds, ChunkSink ready);
    void push(std::span<const float> samples);
    void finish();

private:
    ChunkSink ready_;
    std::vector<float> chunk_;
    size_t filled_ = 0;
    bool anyChunk_ = false;
};

}  // namespace coreml::AudioReader
