// Model runtime on libtorch: loads a model directory and runs predictions.
//
// A model directory holds model.pt (torch.jit.save) and, for a model whose forward
// returns a score tensor, labels.txt (line i names output i) or config.json with
// an "id2label" object; config.json may also declare the model multi-label, with the
// thresholds of its labels (runtime/ModelDirectory.h, ModelKind below). forward takes
// a float32 [1, 1024, 128] tensor and returns
//   - a Tensor of L scores ([L] or [1, L])   -> classLabelProbs keyed by the labels
//   - Dict[str, float | scalar Tensor]        -> classLabelProbs as it is
//   - Dict[int, ...]                          -> classLabelProbs with integer keys
//   - str                                     -> classLabel
// The kind comes from forward's declared return type, so the model is accepted or
// refused without a forward: a model declared to return scores must have labels, and
// one declared to return another type (a list, a number) is refused. Where the
// declaration does not decide (Any, a tuple, a union, an optional), the output itself
// is read per prediction. A model whose forward fails, or returns scores of the wrong
// count or shape, loads and fails each prediction. Loading and prediction failures
// throw ModelRuntimeError with a one-line message.
// A loaded MLModel is immutable and shared; predict may be called from any thread.
//
// Preparation: load() queues the model's preparation on the runtime's forward
// thread, ahead of any prediction made with it. A small model (under 20 M weights) is
// prepared before load() returns; a large one right after, and a prediction arriving
// meanwhile waits for it. Preparation runs a few unseen forwards on fixed probe
// inputs:
//   - Cost: a model of 20 M weights or more is costly; a smaller one whose first
//     forward on one thread took 1 s of processor time or more too; others are cheap.
//   - A cheap model is frozen (identical work of its parts merged) and optimised for
//     inference. Where the processor multiplies bfloat16 natively (AVX512_BF16 or
//     AMX), its convolutions compute in bfloat16, channels-last, when that keeps
//     every probability of the probes within 0.01 of float32's and unless
//     COREML_HELPER_PRECISION=fp32. Each of its forwards runs on one thread; as many
//     run side by side as hold 1 GiB between them, by what a probe forward held
//     (where jemalloc serves the process and can tell), at most one per CPU.
//   - A costly model's forwards use every CPU the process may run on (its affinity
//     mask, at most OMP_NUM_THREADS when that is set). Where the processor
//     multiplies bfloat16 natively, it computes in bfloat16 (weights and input
//     cast; about 3x faster for a base-size transformer, scores within about 0.02),
//     unless COREML_HELPER_PRECISION=fp32 or its bfloat16 forward fails or gives
//     non-finite scores, and then stays float32. In float32 it is frozen (linear
//     layers on oneDNN, runtime/PackedLinear.h; attention chains as one operator,
//     runtime/FusedAttention.h; other softmaxes fused, runtime/AttentionSoftmax.h)
//     and runs one probe forward, so that no request pays for the interpreter's first
//     run and the linear layers' weights are packed. With int8Linear
//     (COREML_HELPER_PRECISION=int8), before bfloat16, its linear layers are int8
//     products instead (runtime/Int8Linear.h; a base-size
//     transformer's forward in 0.54-0.66 of float32's time, a confident one's label
//     kept and its top probabilities within about 0.03 on a test tone, real recordings
//     moved further), the rest as in float32, unless that fails or gives non-finite
//     scores on the probe.
// None of this changes later, so the same input always gives the same scores.
//
// The CPUs, precision and convolution kernels above are the process's (its
// RuntimeSettings); a model takes them from the RuntimeOptions it is loaded with:
// modelThreads, reducedPrecision, int8Linear, convolutionKernels.
//
// Forwards: preparations and forwards run one at a time, in arrival order, on one
// long-lived thread, except that the predictions of a cheap model whose frozen graph
// keeps no state (reads no attribute, changes no constant) run side by side on its
// team, each a one-thread forward of its own, for as long as they come first in the
// queue: each prediction's scores are those it gets alone. Where
// the C library's allocator serves the process, libtorch's CPU allocations go through
// a cache of freed blocks (startModelRuntime, runtime/TorchAllocator.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/RuntimeSettings.h"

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
    // Milliseconds this prediction waited for the forward thread (earlier forwards,
    // the model's preparation) before the forward it ran in; 0 when not measured.
    double queuedMs = 0;
};

// A label of a multi-label model whose directory gives it no threshold counts as
// present from this probability on.
inline constexpr double kDefaultPresenceThreshold = 0.5;

// What a model's scores are to one another, as its directory declares it.
struct ModelKind {
    // false (one-of-N): one label is the answer; the scores form one distribution,
    // taken as it is when it already is one, else their softmax.
    // true: each label is present or not on its own; each score is that label's own
    // probability, whatever the others are.
    bool multiLabel = false;
    // Multi-label: forward's score tensor comes out of a sigmoid (torch.sigmoid,
    // Tensor.sigmoid or torch.special.expit, then at most reshaped, indexed or cast),
    // so the scores are probabilities already; otherwise they are logits, each read
    // through a sigmoid. Known from the graph at load, so every chunk reads alike.
    bool scoresAreProbabilities = false;
    // Multi-label: every label with the probability from which it counts as present.
    std::map<std::string, double> thresholds;
};

// What the runtime prepares and runs a model with, handed to MLModel::load and kept
// by the model (the way sherpa-onnx hands its config to the recognizer it builds),
// and the block cache's size for startModelRuntime: the process passes its
// RuntimeSettings (fromSettings), a test what it needs.
struct RuntimeOptions {
    // Threads of a costly model's forward; at most this many of a cheap model's
    // forwards side by side.
    int modelThreads = 1;
    bool reducedPrecision = false;                           // bfloat16 where a model allows it
    bool int8Linear = false;                                 // a costly model's linear layers in int8 (before bfloat16)
    VectorKernels convolutionKernels = VectorKernels::none;  // the build of our convolution kernels run
    std::size_t tensorCacheBytes = 0;  // the block cache's limit (startModelRuntime only); 0: no cache

    // modelThreads, reducedPrecision, int8Linear, convolutionKernels and tensorCacheBytes
    // of `settings`.
    static RuntimeOptions fromSettings(const RuntimeSettings& settings);
};

// The runtime's process-wide steps, once per process (later calls do nothing), from
// main before the first load and after RuntimeSettings::applyToProcess (libtorch
// reads the kernel choice at its first kernel, which comes after): libtorch's CPU
// allocations through a cache of freed blocks of options.tensorCacheBytes
// (runtime/TorchAllocator.h) when that is above 0, one intra-op thread until a
// model's preparation chooses its own, and one inter-op thread (our models use no
// inter-op parallelism; the count can only be set before any parallel work). Without
// it, models load and run on libtorch's defaults.
void startModelRuntime(const RuntimeOptions& options);

class MLModel {
public:
    // Loads the directory at `directoryPath`, to be prepared and run with `options`;
    // throws ModelRuntimeError.
    static std::shared_ptr<const MLModel> load(const std::string& directoryPath, const RuntimeOptions& options);

    virtual ~MLModel() = default;

    // Runs forward on `input` (its tensor is passed as "input_values"); throws
    // ModelRuntimeError. Runs in inference mode.
    virtual ModelOutput predict(const MLMultiArray& input) const = 0;

    // The labels the directory names (labels.txt, or config.json's id2label), in
    // output order: score i is labels()[i]. Empty when it names none, as a model that
    // returns a Dict or a text may (its outputs name themselves).
    virtual const std::vector<std::string>& labels() const noexcept = 0;

    // One-of-N or multi-label, with the thresholds; fixed when the model loads.
    const ModelKind& kind() const noexcept { return kind_; }

private:
    ModelKind kind_;
};

// Lets the forward (or preparation) that is running finish and starts no more;
// predictions made afterwards fail. Call before returning from main: a forward
// still running while the process's static objects are destroyed could crash it.
// Does nothing when no model was ever loaded. Safe from any thread but the forward
// thread.
void stopModelRuntime() noexcept;

}  // namespace coreml
