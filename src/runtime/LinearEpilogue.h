// What the oneDNN linear layers (runtime/PackedLinear.h in float32,
// runtime/Int8Linear.h in int8) share: which aten::linear of a frozen graph they take
// with the GELU and the residual sum that follow it, their weights packed for the
// product, and that epilogue as the post-ops of oneDNN's product, so that each output
// block gets its bias, activation and residual while it is still in the cache.
//
// A rewritten layer is one node `operatorName`(Tensor input, <holder> packed,
// Tensor? residual) -> Tensor, its holder a custom class made once by the caller from
// the layer's constant weight and bias.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include <string>

#include <ATen/core/Tensor.h>
#include <ATen/core/ivalue.h>
#include <torch/custom_class.h>
#include <torch/script.h>
#include <oneapi/dnnl/dnnl.hpp>

namespace torch::jit {
struct Graph;
}  // namespace torch::jit

namespace coreml {

enum class LinearActivation { none, geluErf, geluTanh };

// An aten::linear whose weight is a constant 2-d float32 tensor [outputs, inputs] and
// whose bias is a constant float32 tensor of its output size or None (then zeros),
// both contiguous, with the activation joined to it.
struct ConstantLinear {
    at::Tensor weight;
    at::Tensor bias;
    LinearActivation activation = LinearActivation::none;
};

// Rewrites each such aten::linear of `graph` (top level) to `operatorName` with the
// holder `makeHolder` returns for it. The product's own consumer joins it where it is
// its only reader: aten::gelu (erf or tanh form) of the product, then aten::add of
// the product (or of its GELU) and another tensor with alpha 1 (the residual, passed
// as the operator's third input). Returns the number of linear layers rewritten.
int rewriteConstantLinears(const std::shared_ptr<torch::jit::Graph>& graph, const char* operatorName,
                           const std::function<c10::IValue(const ConstantLinear&)>& makeHolder);

// Registers, once per process, the custom class `Layer` as coreml.`className` and the
// operator `operatorName`(Tensor input, <that class> packed, Tensor? residual) -> Tensor
// that runs Layer::run(input, residual).
template <class Layer>
void registerLinearOperatorOnce(const char* className, const char* operatorName) {
    static const auto type = torch::class_<Layer>("coreml", className);
    static const auto registry = torch::RegisterOperators().op(
        std::string(operatorName) + "(Tensor input, __torch__.torch.classes.coreml." + className +
            " packed, Tensor? residual) -> Tensor",
        torch::RegisterOperators::options()
            .catchAllKernel([](const at::Tensor& input, const c10::intrusive_ptr<Layer>& layer,
                               const c10::optional<at::Tensor>& residual) { return layer->run(input, residual); })
            .aliasAnalysis(c10::AliasAnalysisKind::FROM_SCHEMA));
}

// The CPU engine every product of the runtime runs on.
const dnnl::engine& oneDnnCpuEngine();

// A layer's weights in the layout its products read: `plain` [outputs, inputs]
// (row-major, float32 or int8) is reordered at the first call into the layout oneDNN
// chose and then dropped; a later product that wants another layout gets a copy of
// its own. Not safe for concurrent calls: the layer calls it under its lock.
class PackedWeights {
public:
    PackedWeights(at::Tensor plain, dnnl::memory::data_type type) : plain_(std::move(plain)), type_(type) {}

    dnnl::memory in(const dnnl::memory::desc& wanted);

private:
    at::Tensor plain_;  // until packed
    dnnl::memory::data_type type_;
    dnnl::memory packed_;
};

// The epilogue of one product of `rows` rows and `outputs` columns (float32, row-major):
// optionally the bias as a post-op (for a product with output scales: added after
// them), then the activation, then optionally the residual.
class LinearEpilogue {
public:
    LinearEpilogue(LinearActivation activation, bool biasPostOp) : activation_(activation), biasPostOp_(biasPostOp) {}

    // Whether a layer's residual is summed in the product: a float32 tensor of the
    // output's shape. Any other is added after it, broadcasting as aten::add does.
    static bool fusesResidual(const c10::optional<at::Tensor>& residual, const at::Tensor& output);

    dnnl::post_ops postOps(int64_t rows, int64_t outputs, bool withResidual) const;

    // The post-ops' operands: the bias row [outputs] (used only with biasPostOp) and
    // the residual's rows (undefined: none); each must outlive the execution.
    void addArguments(std::unordered_map<int, dnnl::memory>& arguments, int64_t rows, int64_t outputs,
                      const at::Tensor& bias, const at::Tensor& residualRows) const;

    // The layer's result: `output` with a residual the product did not sum added.
    static at::Tensor finish(const at::Tensor& output, const c10::optional<at::Tensor>& residual, bool fused);

private:
    int activationIndex() const { return biasPostOp_ ? 1 : 0; }
    int residualIndex() const { return activationIndex() + (activation_ == LinearActivation::none ? 0 : 1); }

    LinearActivation activation_;
    bool biasPostOp_;
};

}  // namespace coreml
