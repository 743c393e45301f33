// A loaded TorchScript module, its labels and the options it was loaded with: the
// MLModel the runtime hands out.
// Its forwards run on the forward thread (runtime/ForwardThread.h), its preparation
// there too (runtime/ModelPreparation.h); its outputs become ModelOutput as
// ModelRuntime.h describes.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <torch/script.h>

#include "runtime/ModelRuntime.h"

namespace coreml {

struct PendingForward;

// Refuses a model declared to return scores at load, and fails a prediction that
// returns scores, when the directory names no labels.
inline constexpr const char* kScoresWithoutLabels =
    "model returns scores but has no labels.txt or config.json id2label";

class TorchModel final : public MLModel {
public:
    TorchModel(torch::jit::Module module, std::vector<std::string> labels, std::string modelFile,
               const RuntimeOptions& options)
        : module_(module),  // a Module is a shared handle: copied, not moved
          labels_(std::move(labels)),
          modelFile_(std::move(modelFile)),
          options_(options) {}

    ModelOutput predict(const MLMultiArray& input) const override;
    const std::vector<std::string>& labels() const noexcept override { return labels_; }

    // Weights (parameters) of the module, counted on any thread before preparation.
    int64_t parameterCount() const;

    // The rest runs on the forward thread only.

    // Chooses threads, graph and precision from a few probe forwards, within its
    // options (runtime/ModelPreparation.h).
    void prepare();
    // Forwards that may run side by side, each on one thread. Safe on any thread.
    bool sideBySide() const noexcept { return sideBySide_.load(std::memory_order_acquire); }
    // Intra-op threads of a forward run alone, or the team size of forwards side by side.
    int forwardThreads() const noexcept { return forwardThreads_; }
    // Intra-op threads of one of its forwards.
    int intraOpThreads() const noexcept { return sideBySide() ? 1 : forwardThreads_; }
    // Runs the forward of `pending` and sets its output or error and its queue time;
    // the caller has set this thread's intra-op thread count.
    void runForward(PendingForward& pending) const;
    // One forward of `input` whose result and errors are dropped: a thread's first.
    void warmUp(const at::Tensor& input) const noexcept;

private:
    c10::IValue forward(const at::Tensor& input) const;
    static c10::IValue forwardOn(torch::jit::Module& module, const at::Tensor& input);
    void prepareCheap(std::optional<torch::jit::Module> exact, const c10::IValue& exactA, const at::Tensor& probeA,
                      const at::Tensor& probeB);
    void tryReducedPrecision(const at::Tensor& probe);
    bool tryInt8Linear(const at::Tensor& probe);
    void prepareFloat32(const at::Tensor& probe);
    void freezeCostly();
    void reloadAsSaved();
    ModelOutput convert(const c10::IValue& output) const;

    // A Module is a handle to the shared object; forward does not change it.
    mutable torch::jit::Module module_;
    std::vector<std::string> labels_;
    std::string modelFile_;
    RuntimeOptions options_;
    // Chosen by prepare() before any prediction; touched on the forward thread only.
    bool costly_ = false;
    int forwardThreads_ = 1;            // a costly model's intra-op threads; a cheap one's team
    bool reducedPrecision_ = false;     // weights and input in bfloat16 (a costly model)
    bool int8Linear_ = false;           // linear layers in int8 (a costly model)
    bool reducedConvolutions_ = false;  // convolutions in bfloat16 (a cheap model)
    // A cheap model, frozen: its forwards share no state. Set by preparation, which a
    // large model's predictions may be queued beside.
    std::atomic<bool> sideBySide_{false};
};

}  // namespace coreml
