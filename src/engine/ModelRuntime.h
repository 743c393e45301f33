// Model runtime on libtorch: loads a model directory and runs predictions.
//
// A model directory holds model.pt (torch.jit.save) and, for a model whose forward
// returns a score tensor, labels.txt (line i names output i) or config.json with
// an "id2label" object. forward takes a float32 [1, 1024, 128] tensor and returns
//   - a Tensor of L scores ([L] or [1, L])   -> classLabelProbs keyed by the labels
//   - Dict[str, float | scalar Tensor]        -> classLabelProbs as it is
//   - Dict[int, ...]                          -> classLabelProbs with integer keys
//   - str                                     -> classLabel
// Loading runs forward once on a zero tensor to learn the output kind, so a model
// that cannot run, returns scores without labels (or a different number of them)
// or returns another kind fails at load, not per request. Loading and prediction
// failures throw ModelRuntimeError with a one-line message.
// A loaded MLModel is immutable and shared; predict may be called from any thread.
// The first load sets libtorch to one inter-op thread and as many intra-op threads
// as the process may use CPUs (unless OMP_NUM_THREADS says otherwise): the
// classifier runs one prediction at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace coreml {

class MLMultiArray;

class ModelRuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one prediction yields: the "classLabel_probs" and "classLabel" features.
struct ModelOutput {
    using Key = std::variant<std::string, int64_t>;
    std::optional<std::vector<std::pair<Key, double>>> classLabelProbs;
    std::optional<std::string> classLabel;
};

class MLModel {
public:
    // Loads the directory at `directoryPath`; throws ModelRuntimeError.
    static std::shared_ptr<const MLModel> load(const std::string& directoryPath);

    virtual ~MLModel() = default;

    // Runs forward on `input` (its tensor is passed as "input_values"); throws
    // ModelRuntimeError. Runs in inference mode.
    virtual ModelOutput predict(const MLMultiArray& input) const = 0;
};

}  // namespace coreml
