// Tiny TorchScript model directories for tests, written from TorchScript source.
//
// The forward text is a whole method definition taking the [1, 1024, 128] float
// tensor, e.g.
//   "def forward(self, x):\n    return torch.tensor([2.0, 0.0])"
//   "def forward(self, x) -> Dict[str, float]:\n    return {'a': 0.7, 'b': 0.3}"
// Directories live under one per-process temporary directory that is removed at
// exit. Safe to call from several threads.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "features/FeatureRecipe.h"
#include "support/TempFiles.h"

namespace coreml {
class MLMultiArray;
}  // namespace coreml

namespace coreml::testing {

// The model input's shape, as the feature recipe gives it.
inline const std::vector<int64_t> kInputShape(recipe::kInputShape.begin(), recipe::kInputShape.end());

// A model input of kInputShape with every element `value`.
std::shared_ptr<MLMultiArray> filledArray(float value);

// Writes model.pt (and labels.txt, or config.json with "id2label" when
// asConfigJson, when labels are given) into a fresh directory; returns its path.
// Throws std::runtime_error with the TorchScript compiler's message on bad source.
std::string writeModelDir(const std::string& torchScriptForward, const std::vector<std::string>& labels = {},
                          bool asConfigJson = false);

// A multi-label model directory: model.pt and config.json with "id2label",
// "problem_type": "multi_label_classification" and, unless `thresholdJson` is empty,
// "threshold": thresholdJson (JSON text).
std::string writeMultiLabelModelDir(const std::string& torchScriptForward, const std::vector<std::string>& labels,
                                    const std::string& thresholdJson = "");

// The same with a float parameter `self.weight` of `weightCount` elements,
// element i = 0.001 * (i % 97 + 1): a model as large as a real one.
std::string writeModelDirWithWeight(const std::string& torchScriptForward, const std::vector<std::string>& labels,
                                    int64_t weightCount);

// The same into an existing or new directory `directory`.
void writeModelDirAt(const std::filesystem::path& directory, const std::string& torchScriptForward,
                     const std::vector<std::string>& labels = {}, bool asConfigJson = false);

}  // namespace coreml::testing
