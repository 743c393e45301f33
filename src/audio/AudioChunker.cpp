// Fixed-length chunker: consecutive chunks of sampleRate * seconds samples.
#include "audio/AudioChunker.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace coreml::AudioReader {

// Splits a signal into equal chunks in two ways that must agree. ChunkList takes its size from
// chunkCount and returns views, leaving a short last one to zeroFilled; ChunkStream refills a
// single buffer, and a partial last chunk leaves it only through finish().
int64_t chunkCount(int64_t sampleCount, int64_t sampleRate, int64_t seconds) {
    const int64_t length = sampleRate * seconds;
    if (length <= 0) return 0;
    // An empty input still yields one chunk, all zeros.
    return std::max<int64_t>(1, sampleCount / length + (sampleCount % length > 0 ? 1 : 0));
}

ChunkList::ChunkList(std::span<const float> samples, int64_t sampleRate, int64_t seconds)
    : samples_(samples), chunkLength_(sampleRate * seconds) {
    // A negative length must not stay, since chunkLength() casts it to size_t.
    if (chunkLength_ <= 0) {
        chunkLength_ = 0;
        return;
    }
    count_ = static_cast<size_t>(chunkCount(static_cast<int64_t>(samples.size()), sampleRate, seconds));
}

std::span<const float> ChunkList::operator[](size_t index) const {
    const auto length = static_cast<size_t>(chunkLength_);
    if (index >= count_) throw std::out_of_range("chunk index out of range");
    // The bounds check keeps start within the signal, so the subtraction below cannot wrap: 10
    // samples at length 4 give index 2 the 2 samples from 8.
    const size_t start = index * length;
    return samples_.subspan(start, std::min(length, samples_.size() - start));
}

std::span<const float> zeroFilled(std::span<const float> chunk, size_t length, std::vector<float>& storage) {
    if (chunk.size() >= length) return chunk;
    // Overwrites whatever an earlier chunk left in a reused storage.
    storage.assign(length, 0.0f);
    std::copy(chunk.begin(), chunk.end(), storage.begin());
    return storage;
}

ChunkStream::ChunkStream(int64_t sampleRate, int64_t seconds, ChunkSink ready) : ready_(std::move(ready)) {
    const int64_t length = sampleRate * seconds;
    if (length <= 0) throw std::invalid_argument("ChunkStream needs a positive chunk length");
    chunk_.assign(static_cast<size_t>(length), 0.0f);
}

void ChunkStream::push(std::span<const float> samples) {
    while (!samples.empty()) {
        const size_t taken = std::min(samples.size(), chunk_.size() - filled_);
        std::copy_n(samples.begin(), taken, chunk_.begin() + static_cast<std::ptrdiff_t>(filled_));
        filled_ += taken;
        samples = samples.subspan(taken);
        if (filled_ == chunk_.size()) {
            // Reset before the call, so that a throwing sink leaves the stream at a chunk
            // boundary.
            filled_ = 0;
            anyChunk_ = true;
            ready_(chunk_);
        }
    }
}

void ChunkStream::finish() {
    // A signal ending on a boundary gets no extra zero chunk.
    if (filled_ == 0 && anyChunk_) return;
    // The tail still holds the previous chunk's samples.
    std::fill(chunk_.begin() + static_cast<std::ptrdiff_t>(filled_), chunk_.end(), 0.0f);
    filled_ = 0;
    anyChunk_ = true;
    ready_(chunk_);
}

}  // namespace coreml::AudioReader
