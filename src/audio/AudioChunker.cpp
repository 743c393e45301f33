// Fixed-length chunker: consecutive chunks of sampleRate * seconds samples.
#include <algorithm>
#include <stdexcept>

#include "audio/AudioReader.h"

namespace coreml::AudioReader {

std::vector<std::vector<float>> chunk(std::span<const float> samples, int64_t sampleRate, int64_t seconds) {
    ChunkList list(samples, sampleRate, seconds);
    std::vector<std::vector<float>> chunks;
    chunks.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        std::span<const float> view = list[i];
        chunks.emplace_back(view.begin(), view.end());
    }
    return chunks;
}

ChunkList::ChunkList(std::span<const float> samples, int64_t sampleRate, int64_t seconds)
    : samples_(samples), chunkLength_(sampleRate * seconds) {
    if (chunkLength_ <= 0) {
        chunkLength_ = 0;
        return;
    }
    const auto length = static_cast<size_t>(chunkLength_);
    const size_t sampleCount = samples.size();
    const size_t fullCount = sampleCount / length;
    const size_t tailLength = sampleCount % length;
    count_ = fullCount;
    // An empty input still yields one chunk, all zeros; a partial tail is the only copy.
    if (tailLength > 0 || sampleCount == 0) {
        paddedTail_.assign(length, 0.0f);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(fullCount * length), tailLength, paddedTail_.begin());
        ++count_;
    }
}

std::span<const float> ChunkList::operator[](size_t index) const {
    const auto length = static_cast<size_t>(chunkLength_);
    if (index >= count_) throw std::out_of_range("chunk index out of range");
    if (!paddedTail_.empty() && index == count_ - 1) return paddedTail_;
    return samples_.subspan(index * length, length);
}

}  // namespace coreml::AudioReader
