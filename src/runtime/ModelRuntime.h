// Model runtime on libtorch: loads a model directory and runs predictions.
//
// A model directory holds model.pt (torch.jit.save) and, for a model whose forward
// returns a score tensor, labels.txt (line i names output i) or config.json with
// an "id2label" object. forward takes a float32 [1, 1024, 128] tensor and returns
//   - a Tensor of L scores ([L] or [1, L])   -> classLabelProbs keyed by the labels
//   - Dict[str, float | scalar Tensor]        -> classLabelProbs as it is
//   - Dict[int, ...]                          -> classLabelProbs with integer keys
//   - str                                     -> classLabel
// The kind comes from forward's declared return type, so loading runs no forward:
// a model declared to return scores must have labels, and one declared to return
// another type (a list, a number) is refused. Where the declaration does not decide
// (Any, a tuple, a union, an optional), the output itself is read per prediction.
// A model whose forward fails, or returns scores of the wrong count or shape, loads
// and fails each prediction. Loading and prediction failures throw
// ModelRuntimeError with a one-line message.
// A loaded MLModel is immutable and shared; predict may be called from any thread.
//
// Threads and graph: forwards run one at a time on one thread of the runtime. A
// model's first prediction runs forward twice: once unseen on one intra-op thread
// to learn its cost, then for real. A model whose unseen forward took 1 s of
// processor time or more uses every CPU the process may run on (its affinity
// mask) for all its forwards, at most OMP_NUM_THREADS when that is set: the host's
// knob to cap the cores a forward takes. A cheaper model keeps one thread and is
// frozen and optimised for inference before its first real forward. Neither
// changes later, so the same input always gives the same scores. libtorch's CPU allocations go through a cache of freed
// blocks (runtime/TorchAllocator.h).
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
