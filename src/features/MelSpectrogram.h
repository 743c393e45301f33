// MelSpectrogram: one chunk of 16 kHz samples -> the model's [1, 1024, 128]
// float32 feature tensor, through a fresh MelSpecD engine on the FFT path that
// keeps only the log-mel matrix.
// Stateless; may run on several threads at once.
#pragma once

#include <memory>
#include <span>

namespace coreml {

class MLMultiArray;

namespace MelSpectrogram {

// Throws HelperError::invalidRequest "No samples available for Obj-C mel
// generation" for an empty input, "Obj-C mel generation returned no MLMultiArray"
// when the engine produced no tensor.
std::shared_ptr<MLMultiArray> makeMLMultiArray(std::span<const float> samples);

}  // namespace MelSpectrogram
}  // namespace coreml
