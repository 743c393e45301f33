#include "features/MelSpectrogram.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/HelperError.h"
#include "features/MelSpecD.h"
#include "runtime/MLMultiArray.h"

namespace coreml::MelSpectrogram {

std::shared_ptr<MLMultiArray> makeMLMultiArray(std::span<const float> samples) {
    MelSpecD engine;
    engine.setSpectroType(2);
    engine.setMelOnly(true);
    if (samples.empty()) throw HelperError::invalidRequest("No samples available for Obj-C mel generation");
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw HelperError::invalidRequest("Obj-C mel generation takes at most 2147483647 samples, got " +
                                          std::to_string(samples.size()));
    }
    engine.setSignal(samples.data(), static_cast<int32_t>(samples.size()));
    engine.convertToMLMultiArray();
    std::shared_ptr<MLMultiArray> array = engine.getMLarray();
    if (!array) throw HelperError::invalidRequest("Obj-C mel generation returned no MLMultiArray");
    return array;
}

}  // namespace coreml::MelSpectrogram
