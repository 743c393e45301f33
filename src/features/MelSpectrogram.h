// MelSpectrogram: one chunk of 16 kHz samples -> the model's 1024 x 128 float32
// features, through a fresh MelSpecD engine on the FFT path that keeps only the
// log-mel matrix.
// Stateless; may run on several threads at once.
#pragma once

#include <memory>
#include <span>

namespace coreml {

class MLMultiArray;

namespace MelSpectrogram {

// Writes the features of `samples` into `melOut` (1024 x 128 values, frame t and
// band m at t * 128 + m). Throws HelperError::invalidRequest "No samples available
// for Obj-C mel generation" for an empty input, std::invalid_argument for an
// output of another size.
void writeFeatures(std::span<const float> samples, std::span<float> melOut);

// The same features in a new [1, 1024, 128] array. Throws as writeFeatures, and
// HelperError::invalidRequest "Obj-C mel generation returned no MLMultiArray" when
// the array cannot be created.
std::shared_ptr<MLMultiArray> makeMLMultiArray(std::span<const float> samples);

}  // namespace MelSpectrogram
}  // namespace coreml
