#include "runtime/PackedLinear.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/passes/dead_code_elimination.h>
#include <torch/custom_class.h>
#include <torch/script.h>
#include <oneapi/dnnl/dnnl.hpp>

#include "runtime/GraphConstants.h"

namespace coreml {

namespace {

constexpr const char* kOperatorName = "coreml::packed_linear";

enum class Activation { none, geluErf, geluTanh };

const dnnl::engine& cpuEngine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

using Tag = dnnl::memory::format_tag;
constexpr dnnl::memory::data_type kFloat32 = dnnl::memory::data_type::f32;

// One linear layer: y = x Wᵀ + b, then its activation, then + residual. The weights
// are packed at the first forward, in the layout oneDNN chooses for its row count;
// a later row count whose product wants another layout gets a copy of its own.
// The products are made once per row count and kind (with or without the residual),
// under a lock, and run with a scratchpad of each call's own, so calls may come
// from any thread.
class PackedLinear : public torch::CustomClassHolder {
public:
    PackedLinear(at::Tensor weight, at::Tensor bias, Activation activation)
        : outputs_(weight.size(0)),
          inputs_(weight.size(1)),
          activation_(activation),
          plainWeight_(std::move(weight)),
          bias_(std::move(bias)) {}

    at::Tensor run(const at::Tensor& input, const c10::optional<at::Tensor>& residual) {
        TORCH_CHECK(input.scalar_type() == at::kFloat && input.dim() >= 1 && input.size(-1) == inputs_,
                    "packed linear layer: expected a float32 input of ", inputs_, " features, got ",
                    input.scalar_type(), " of shape ", input.sizes());
        const at::Tensor x = input.contiguous();
        std::vector<int64_t> sizes = x.sizes().vec();
        sizes.back() = outputs_;
        at::Tensor output = at::empty(sizes, x.options());
        const int64_t rows = x.numel() / inputs_;
        const bool fusedResidual =
            residual && residual->scalar_type() == at::kFloat && residual->sizes() == output.sizes() && rows > 0;
        if (rows > 0) {
            const at::Tensor residualRows = fusedResidual ? residual->contiguous() : at::Tensor();
            const Product& product = productFor(rows, fusedResidual);
            const dnnl::engine& engine = cpuEngine();
            const dnnl::memory::desc rowsOut({rows, outputs_}, kFloat32, Tag::ab);
            at::Tensor scratchpad =
                at::empty({static_cast<int64_t>(product.scratchpad.get_size())}, x.options().dtype(at::kByte));
            std::unordered_map<int, dnnl::memory> arguments{
                {DNNL_ARG_SRC, dnnl::memory({{rows, inputs_}, kFloat32, Tag::ab}, engine, x.data_ptr())},
                {DNNL_ARG_WEIGHTS, product.weights},
                {DNNL_ARG_BIAS, dnnl::memory({{1, outputs_}, kFloat32, Tag::ab}, engine, bias_.data_ptr())},
                {DNNL_ARG_DST, dnnl::memory(rowsOut, engine, output.data_ptr())},
                {DNNL_ARG_SCRATCHPAD, dnnl::memory(product.scratchpad, engine, scratchpad.data_ptr())}};
            if (fusedResidual) {
                arguments.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(residualPostOp()) | DNNL_ARG_SRC_1,
                                  dnnl::memory(rowsOut, engine, residualRows.data_ptr()));
            }
            dnnl::stream stream(engine);
            product.primitive.execute(stream, arguments);
            stream.wait();
        }
        if (residual && !fusedResidual) return at::add(output, *residual);
        return output;
    }

private:
    struct Product {
        dnnl::matmul primitive;
        dnnl::memory weights;
        dnnl::memory::desc scratchpad;
    };

    int residualPostOp() const { return activation_ == Activation::none ? 0 : 1; }

    const Product& productFor(int64_t rows, bool withResidual) {
        std::lock_guard lock(mutex_);
        const auto key = std::make_pair(rows, withResidual);
        if (auto found = products_.find(key); found != products_.end()) return found->second;
        const dnnl::engine& engine = cpuEngine();
        const dnnl::memory::desc rowsOut({rows, outputs_}, kFloat32, Tag::ab);
        dnnl::post_ops postOps;
        if (activation_ != Activation::none) {
            postOps.append_eltwise(1.0f,
                                   activation_ == Activation::geluErf ? dnnl::algorithm::eltwise_gelu_erf
                                                                      : dnnl::algorithm::eltwise_gelu_tanh,
                                   0.0f, 0.0f);
        }
        if (withResidual) postOps.append_binary(dnnl::algorithm::binary_add, rowsOut);
        dnnl::primitive_attr attributes;
        attributes.set_post_ops(postOps);
        attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        const dnnl::matmul::desc description({{rows, inputs_}, kFloat32, Tag::ab},
                                             {{inputs_, outputs_}, kFloat32, Tag::any},
                                             {{1, outputs_}, kFloat32, Tag::ab}, rowsOut);
        const dnnl::matmul::primitive_desc chosen(description, attributes, engine);
        dnnl::stream stream(engine);
        if (!packed_) {
            // Wᵀ as oneDNN reads it: [inputs, outputs] with the torch weight's strides.
            dnnl::memory plain({{inputs_, outputs_}, kFloat32, Tag::ba}, engine, plainWeight_.data_ptr());
            packed_ = dnnl::memory(chosen.weights_desc(), engine);
            dnnl::reorder(plain, packed_).execute(stream, plain, packed_);
            stream.wait();
            plainWeight_ = at::Tensor();
        }
        dnnl::memory weights = packed_;
        if (chosen.weights_desc() != packed_.get_desc()) {
            weights = dnnl::memory(chosen.weights_desc(), engine);
            dnnl::reorder(packed_, weights).execute(stream, packed_, weights);
            stream.wait();
        }
        return products_.emplace(key, Product{dnnl::matmul(chosen), weights, chosen.scratchpad_desc()}).first->second;
    }

    const int64_t outputs_;
    const int64_t inputs_;
    const Activation activation_;
    std::mutex mutex_;
    at::Tensor plainWeight_;  // until packed
    dnnl::memory packed_;
    const at::Tensor bias_;
    std::map<std::pair<int64_t, bool>, Product> products_;
};

at::Tensor packedLinear(const at::Tensor& input, const c10::intrusive_ptr<PackedLinear>& packed,
                        const c10::optional<at::Tensor>& residual) {
    return packed->run(input, residual);
}

void registerOperatorOnce() {
    static const auto type = torch::class_<PackedLinear>("coreml", "PackedLinear");
    static const auto registry = torch::RegisterOperators().op(
        std::string(kOperatorName) +
            "(Tensor input, __torch__.torch.classes.coreml.PackedLinear packed, Tensor? residual) -> Tensor",
        torch::RegisterOperators::options().catchAllKernel<decltype(packedLinear), &packedLinear>().aliasAnalysis(
            c10::AliasAnalysisKind::FROM_SCHEMA));
}

std::optional<Activation> geluForm(torch::jit::Node* gelu) {
    if (gelu == nullptr || gelu->kind() != c10::aten::gelu || gelu->inputs().size() != 2) return std::nullopt;
    const std::optional<c10::IValue> approximate = torch::jit::toIValue(gelu->input(1));
    if (!approximate || !approximate->isString()) return std::nullopt;
    if (approximate->toStringRef() == "none") return Activation::geluErf;
    if (approximate->toStringRef() == "tanh") return Activation::geluTanh;
    return std::nullopt;
}

// The other operand of an aten::add(a, b, 1) that reads `value` once.
torch::jit::Value* residualOf(torch::jit::Node* add, torch::jit::Value* value) {
    if (add == nullptr || add->kind() != c10::aten::add || add->inputs().size() != 3 ||
        !isConstantInt(add->input(2), 1)) {
        return nullptr;
    }
    torch::jit::Value* other = add->input(0) == value ? add->input(1) : add->input(0);
    if (other == value || other->type()->kind() != c10::TypeKind::TensorType) return nullptr;
    return other;
}

}  // namespace

int packLinearLayers(std::shared_ptr<torch::jit::Graph> graph) {
    registerOperatorOnce();
    std::vector<torch::jit::Node*> linears;
    for (torch::jit::Node* node : graph->nodes()) {
        if (node->kind() == c10::aten::linear && node->inputs().size() == 3) linears.push_back(node);
    }
    int rewritten = 0;
    for (torch::jit::Node* linear : linears) {
        const std::optional<at::Tensor> weight = constantTensor(linear->input(1));
        if (!weight || weight->scalar_type() != at::kFloat || weight->dim() != 2) continue;
        at::Tensor bias = at::zeros({weight->size(0)}, weight->options());
        if (!isConstantNone(linear->input(2))) {
            const std::optional<at::Tensor> constant = constantTensor(linear->input(2));
            if (!constant || constant->scalar_type() != at::kFloat || constant->dim() != 1 ||
                constant->size(0) != weight->size(0)) {
                continue;
            }
            bias = constant->contiguous();
        }
        std::vector<torch::jit::Node*> joined{linear};
        torch::jit::Value* result = linear->output();
        Activation activation = Activation::none;
        if (const std::optional<Activation> gelu = geluForm(soleUser(result))) {
            activation = *gelu;
            joined.push_back(soleUser(result));
            result = joined.back()->output();
        }
        torch::jit::Value* residual = residualOf(soleUser(result), result);
        if (residual != nullptr) joined.push_back(soleUser(result));

        torch::jit::Node* last = joined.back();
        torch::jit::WithInsertPoint insertBefore(last);
        torch::jit::Value* packed = graph->insertConstant(
            c10::IValue(c10::make_intrusive<PackedLinear>(weight->contiguous(), bias, activation)));
        torch::jit::Value* residualValue = residual != nullptr ? residual : graph->insertConstant(c10::IValue());
        torch::jit::Node* fused =
            graph->create(c10::Symbol::fromQualString(kOperatorName), {linear->input(0), packed, residualValue});
        fused->insertBefore(last);
        fused->output()->setType(last->output()->type());
        last->output()->replaceAllUsesWith(fused->output());
        for (auto node = joined.rbegin(); node != joined.rend(); ++node) (*node)->destroy();
        ++rewritten;
    }
    if (rewritten > 0) torch::jit::EliminateDeadCode(graph);
    return rewritten;
}

}  // namespace coreml
