/*
 * Runs a loaded module's forward and turns the result into class probabilities or a class label. A
 * prediction wraps the caller's array in a tensor, passes a PendingForward to the forward thread
 * and waits; the output or an error text comes back in that same struct. Conversion to ModelOutput
 * then happens on the calling thread, where failures are thrown as ModelRuntimeError.
 */
#include "runtime/TorchModel.h"

#include <chrono>
#include <sstream>
#include <utility>

#include <torch/script.h>

#include "base/MLMultiArray.h"
#include "runtime/ForwardThread.h"
#include "runtime/TorchMessages.h"

namespace coreml {

namespace {

// Sizes 1, 5 and 3 give "[1, 5, 3]"; a zero-dimensional tensor gives "[]".
std::string shapeText(at::IntArrayRef sizes) {
    std::ostringstream text;
    text << '[';
    for (size_t i = 0; i < sizes.size(); ++i) text << (i ? ", " : "") << sizes[i];
    text << ']';
    return text.str();
}

// A tensor counts as a number only with exactly one element, whatever its rank: shape [1, 1] is
// read, shape [2] yields 0.
double numberOf(const c10::IValue& value) {
    if (value.isDouble()) return value.toDouble();
    if (value.isInt()) return static_cast<double>(value.toInt());
    if (value.isBool()) return value.toBool() ? 1.0 : 0.0;
    if (value.isTensor() && value.toTensor().numel() == 1) return value.toTensor().item<double>();
    return 0;  // not a number: counts as 0
}

}  // namespace

// Sums elements, not tensors: a 3×4 weight with a bias of 4 counts 16. MLModel::load compares the
// sum with kCostlyParameterCount to decide whether to wait for preparation.
int64_t TorchModel::parameterCount() const {
    int64_t count = 0;
    for (const at::Tensor& parameter : module_.parameters()) count += parameter.numel();
    return count;
}

c10::IValue TorchModel::forwardOn(torch::jit::Module& module, const at::Tensor& input) {
    // The guard turns off autograd recording for this thread until the function returns.
    c10::InferenceMode inferenceMode;
    return module.forward({input});
}

c10::IValue TorchModel::forward(const at::Tensor& input) const {
    // The input's type must follow the weights', which are bfloat16 when reducedPrecision_ is set.
    return forwardOn(module_, reducedPrecision_ ? input.to(at::kBFloat16) : input);
}

void TorchModel::runForward(PendingForward& pending) const {
    // Taken before the forward starts, so it measures waiting alone.
    pending.queuedMs = std::chrono::duration<double, std::milli>(WallClock::now() - pending.queuedAt).count();
    try {
        pending.output = forward(pending.input);
    } catch (const std::exception& error) {
        // Exceptions stop here and travel as text; predict throws on its own thread when the text
        // is not empty.
        pending.errorText = shortMessage(error);
    } catch (...) {
        pending.errorText = "unknown error";
    }
}

void TorchModel::warmUp(const at::Tensor& input) const noexcept {
    try {
        forward(input);
    } catch (...) {
        // the thread's later forwards report their own errors
    }
}

ModelOutput TorchModel::convert(const c10::IValue& output) const {
    ModelOutput result;
    if (output.isTensor()) {
        if (labels_.empty()) throw ModelRuntimeError(kScoresWithoutLabels);
        at::Tensor scores = output.toTensor();
        // Drops a batch dimension of one: [1, 5] becomes [5], while [2, 5] keeps two dimensions
        // and is refused below.
        if (scores.dim() == 2 && scores.size(0) == 1) scores = scores[0];
        if (scores.dim() != 1) {
            throw ModelRuntimeError("unsupported model output: tensor of shape " +
                                    shapeText(output.toTensor().sizes()));
        }
        // Scores pair with labels by position, and the loop below reads one value per label, so
        // the counts must agree.
        if (static_cast<size_t>(scores.size(0)) != labels_.size()) {
            throw ModelRuntimeError("model returned " + std::to_string(scores.size(0)) + " scores for " +
                                    std::to_string(labels_.size()) + " labels");
        }
        // Raw pointer access needs doubles laid out without gaps; values points into this tensor,
        // which must outlive the loop.
        scores = scores.to(at::kDouble).contiguous();
        const double* values = scores.data_ptr<double>();
        std::vector<std::pair<ModelOutput::Key, double>> probs;
        probs.reserve(labels_.size());
        for (size_t i = 0; i < labels_.size(); ++i) probs.emplace_back(labels_[i], values[i]);
        result.classLabelProbs = std::move(probs);
    } else if (output.isGenericDict()) {
        std::vector<std::pair<ModelOutput::Key, double>> probs;
        for (const auto& entry : output.toGenericDict()) {
            const c10::IValue& key = entry.key();
            if (key.isString()) {
                probs.emplace_back(key.toStringRef(), numberOf(entry.value()));
            } else if (key.isInt()) {
                probs.emplace_back(key.toInt(), numberOf(entry.value()));
            }
            // Other key types name no class and are left out.
        }
        result.classLabelProbs = std::move(probs);
    } else if (output.isString()) {
        result.classLabel = output.toStringRef();
    } else {
        throw ModelRuntimeError("unsupported model output: " + output.tagKind());
    }
    return result;
}

ModelOutput TorchModel::predict(const MLMultiArray& input) const {
    PendingForward pending;
    pending.model = this;
    // The caller's array, read in place: it outlives this call, which waits for the forward.
    pending.input =
        at::from_blob(const_cast<float*>(input.data()), input.shape(), at::TensorOptions().dtype(at::kFloat));
    ForwardThread::instance().predict(pending);
    if (!pending.errorText.empty()) throw ModelRuntimeError("prediction failed: " + pending.errorText);
    try {
        ModelOutput output = convert(pending.output);
        output.queuedMs = pending.queuedMs;
        return output;
    } catch (const ModelRuntimeError&) {
        // Keeps convert's own messages free of the prefix added below.
        throw;
    } catch (const std::exception& error) {
        throw ModelRuntimeError("prediction failed: " + shortMessage(error));
    }
}

}  // namespace coreml
