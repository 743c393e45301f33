// Placeholder until the feature engine lands.
#include "features/MelSpectrogram.h"

#include <stdexcept>

#include "engine/MLMultiArray.h"

namespace coreml::MelSpectrogram {

std::shared_ptr<MLMultiArray> makeMLMultiArray(std::span<const float>) {
    throw std::logic_error("mel features not built yet");
}

}  // namespace coreml::MelSpectrogram
