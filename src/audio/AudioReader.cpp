// The one-pass reads: an AudioFile without a held-signal limit.
#include "audio/AudioReader.h"

namespace coreml::AudioReader {

std::vector<float> readMono16kSamples(const std::string& path) { return readMono16kAudio(path).samples; }

Mono16kAudio readMono16kAudio(const std::string& path, const DecodeProgress& progress) {
    return AudioFile(path).readMono16k(progress);
}

}  // namespace coreml::AudioReader
