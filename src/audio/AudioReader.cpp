#include "audio/AudioReader.h"

#include <stdexcept>

namespace coreml::AudioReader {

std::vector<float> readMono16kSamples(const std::string& path) {
    throw std::logic_error("readMono16kSamples not implemented yet: " + path);
}

}  // namespace coreml::AudioReader
