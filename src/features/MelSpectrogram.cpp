/*
 * Runs a one-use engine over the samples and has it write straight into the destination, so the
 * array variant allocates first and then fills its own storage without a copy.
 */
#include "features/MelSpectrogram.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "base/HelperError.h"
#include "base/HostTexts.h"
#include "base/MLMultiArray.h"
#include "features/FeatureRecipe.h"
#include "features/MelSpecD.h"

namespace coreml::MelSpectrogram {

void writeFeatures(std::span<const float> samples, std::span<float> melOut) {
    MelSpecD engine;
    engine.setSpectroType(2);
    engine.setMelOnly(true);
    // Throws on a wrong output size before the samples are checked, so that error wins over empty
    // input.
    engine.setMelOutput(melOut);
    if (samples.empty()) throw HelperError::invalidRequest(std::string(host::kNoMelSamplesText));
    // Keeps the narrowing cast to int32_t below lossless.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw HelperError::invalidRequest(std::string(host::kTooManyMelSamplesText) + std::to_string(samples.size()));
    }
    engine.setSignal(samples.data(), static_cast<int32_t>(samples.size()));
    MelSpecD::logNaN(melOut.data());
}

std::shared_ptr<MLMultiArray> makeMLMultiArray(std::span<const float> samples) {
    std::shared_ptr<MLMultiArray> array;
    try {
        array = MLMultiArray::create({recipe::kInputShape.begin(), recipe::kInputShape.end()});
    } catch (const std::exception&) {
        throw HelperError::invalidRequest(std::string(host::kNoMelArrayText));
    }
    // Stays outside the try so that errors about the samples keep their own text.
    writeFeatures(samples, std::span<float>(array->data(), static_cast<std::size_t>(array->count())));
    return array;
}

}  // namespace coreml::MelSpectrogram
