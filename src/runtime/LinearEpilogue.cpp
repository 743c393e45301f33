/*
 * Folds a constant-weight linear node and the GELU and sum after it into one operator node, and
 * supplies what that operator's holder needs at run time: the engine, the packed weights and the
 * post-ops. postOps fixes the order bias, activation, residual, and addArguments binds operands by
 * position in that order, so both must be given the same choices. The answer of fusesResidual goes
 * to finish as well, so that a residual is added exactly once, inside the product or after it.
 */
#include "runtime/LinearEpilogue.h"

#include <optional>
#include <vector>

#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/passes/dead_code_elimination.h>
#include <torch/script.h>

#include "runtime/GraphConstants.h"

namespace coreml {

namespace {

using Tag = dnnl::memory::format_tag;
constexpr dnnl::memory::data_type kFloat32 = dnnl::memory::data_type::f32;

// Takes null, so that soleUser's answer can be passed straight in. A GELU whose form is not a
// constant "none" or "tanh" stays a node of its own.
std::optional<LinearActivation> geluForm(torch::jit::Node* gelu) {
    if (gelu == nullptr || gelu->kind() != c10::aten::gelu || gelu->inputs().size() != 2) return std::nullopt;
    const std::optional<c10::IValue> approximate = torch::jit::toIValue(gelu->input(1));
    if (!approximate || !approximate->isString()) return std::nullopt;
    if (approximate->toStringRef() == "none") return LinearActivation::geluErf;
    if (approximate->toStringRef() == "tanh") return LinearActivation::geluTanh;
    return std::nullopt;
}

// The other operand of an aten::add(a, b, 1) that reads `value` once.
torch::jit::Value* residualOf(torch::jit::Node* add, torch::jit::Value* value) {
    // Alpha must be the integer constant 1; a float 1.0 does not match, and the sum then stays in
    // the graph.
    if (add == nullptr || add->kind() != c10::aten::add || add->inputs().size() != 3 ||
        !isConstantInt(add->input(2), 1)) {
        return nullptr;
    }
    torch::jit::Value* other = add->input(0) == value ? add->input(1) : add->input(0);
    // Rules out add(value, value), which has no other operand, and a number as the other operand,
    // since the operator's third input is an optional tensor.
    if (other == value || other->type()->kind() != c10::TypeKind::TensorType) return nullptr;
    return other;
}

std::optional<ConstantLinear> constantLinear(torch::jit::Node* linear) {
    const std::optional<at::Tensor> weight = constantTensor(linear->input(1));
    if (!weight || weight->scalar_type() != at::kFloat || weight->dim() != 2) return std::nullopt;
    // Zeros stand for a None bias, so a holder can add its bias without asking whether there is
    // one.
    at::Tensor bias = at::zeros({weight->size(0)}, weight->options());
    if (!isConstantNone(linear->input(2))) {
        const std::optional<at::Tensor> constant = constantTensor(linear->input(2));
        if (!constant || constant->scalar_type() != at::kFloat || constant->dim() != 1 ||
            constant->size(0) != weight->size(0)) {
            return std::nullopt;
        }
        bias = constant->contiguous();
    }
    return ConstantLinear{weight->contiguous(), bias, LinearActivation::none};
}

}  // namespace

int rewriteConstantLinears(const std::shared_ptr<torch::jit::Graph>& graph, const char* operatorName,
                           const std::function<c10::IValue(const ConstantLinear&)>& makeHolder) {
    // Collected first, because the rewrite below inserts and destroys nodes of the list walked
    // here.
    std::vector<torch::jit::Node*> linears;
    for (torch::jit::Node* node : graph->nodes()) {
        if (node->kind() == c10::aten::linear && node->inputs().size() == 3) linears.push_back(node);
    }
    int rewritten = 0;
    // One at a time: a layer's residual may be the sum an earlier rewrite replaced.
    for (torch::jit::Node* linear : linears) {
        std::optional<ConstantLinear> layer = constantLinear(linear);
        if (!layer) continue;
        std::vector<torch::jit::Node*> joined{linear};
        torch::jit::Value* result = linear->output();
        // Only a sole reader may join: the linear's own output disappears with the fusion, so a
        // second reader would lose its input.
        if (const std::optional<LinearActivation> gelu = geluForm(soleUser(result))) {
            layer->activation = *gelu;
            joined.push_back(soleUser(result));
            result = joined.back()->output();
        }
        torch::jit::Value* residual = residualOf(soleUser(result), result);
        if (residual != nullptr) joined.push_back(soleUser(result));

        torch::jit::Node* last = joined.back();
        // The new node goes where the last joined node stands, not at the linear: the residual may
        // be computed between the two and must be defined before it is read.
        torch::jit::WithInsertPoint insertBefore(last);
        torch::jit::Value* packed = graph->insertConstant(makeHolder(*layer));
        torch::jit::Value* residualValue = residual != nullptr ? residual : graph->insertConstant(c10::IValue());
        torch::jit::Node* fused =
            graph->create(c10::Symbol::fromQualString(operatorName), {linear->input(0), packed, residualValue});
        fused->insertBefore(last);
        fused->output()->setType(last->output()->type());
        last->output()->replaceAllUsesWith(fused->output());
        // Last to first, since a node can be destroyed only once nothing reads its outputs: the
        // sum reads the GELU, which reads the linear.
        for (auto node = joined.rbegin(); node != joined.rend(); ++node) (*node)->destroy();
        ++rewritten;
    }
    // Drops constants left without a reader, such as the original weights.
    if (rewritten > 0) torch::jit::EliminateDeadCode(graph);
    return rewritten;
}

const dnnl::engine& oneDnnCpuEngine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::memory PackedWeights::in(const dnnl::memory::desc& wanted) {
    const dnnl::engine& engine = oneDnnCpuEngine();
    dnnl::stream stream(engine);
    if (!packed_) {
        // Wᵀ as oneDNN reads it: [inputs, outputs] with the torch weight's strides.
        dnnl::memory plain({{plain_.size(1), plain_.size(0)}, type_, Tag::ba}, engine, plain_.data_ptr());
        packed_ = dnnl::memory(wanted, engine);
        dnnl::reorder(plain, packed_).execute(stream, plain, packed_);
        // The reorder must have finished before the plain tensor is dropped, because `plain` only
        // borrows its data pointer.
        stream.wait();
        plain_ = at::Tensor();
    }
    // A matching layout shares the packed buffer, as copying a dnnl::memory copies a handle. Any
    // other layout is reordered from packed_, the plain weights being gone by then.
    if (wanted == packed_.get_desc()) return packed_;
    dnnl::memory copy(wanted, engine);
    dnnl::reorder(packed_, copy).execute(stream, packed_, copy);
    stream.wait();
    return copy;
}

bool LinearEpilogue::fusesResidual(const c10::optional<at::Tensor>& residual, const at::Tensor& output) {
    // Shapes must match exactly: for an output of [4, 8], a residual of [1, 8] is left to finish.
    return residual && residual->scalar_type() == at::kFloat && residual->sizes() == output.sizes() &&
           output.numel() > 0;
}

dnnl::post_ops LinearEpilogue::postOps(int64_t rows, int64_t outputs, bool withResidual) const {
    dnnl::post_ops postOps;
    // One row of bias, broadcast over the rows of the product.
    if (biasPostOp_) postOps.append_binary(dnnl::algorithm::binary_add, {{1, outputs}, kFloat32, Tag::ab});
    if (activation_ != LinearActivation::none) {
        postOps.append_eltwise(1.0f,
                               activation_ == LinearActivation::geluErf ? dnnl::algorithm::eltwise_gelu_erf
                                                                        : dnnl::algorithm::eltwise_gelu_tanh,
                               0.0f, 0.0f);
    }
    // Comes after the activation, so the residual itself does not pass through the GELU. Its index
    // is 2 after a bias and a GELU, 1 after either alone and 0 after neither, which residualIndex
    // must reproduce.
    if (withResidual) postOps.append_binary(dnnl::algorithm::binary_add, {{rows, outputs}, kFloat32, Tag::ab});
    return postOps;
}

void LinearEpilogue::addArguments(std::unordered_map<int, dnnl::memory>& arguments, int64_t rows, int64_t outputs,
                                  const at::Tensor& bias, const at::Tensor& residualRows) const {
    const dnnl::engine& engine = oneDnnCpuEngine();
    if (biasPostOp_) {
        arguments.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1,
                          dnnl::memory({{1, outputs}, kFloat32, Tag::ab}, engine, bias.data_ptr()));
    }
    // residualRows must be defined exactly when the product was built with withResidual, or the
    // operands and the post-ops disagree.
    if (residualRows.defined()) {
        arguments.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(residualIndex()) | DNNL_ARG_SRC_1,
                          dnnl::memory({{rows, outputs}, kFloat32, Tag::ab}, engine, residualRows.data_ptr()));
    }
}

at::Tensor LinearEpilogue::finish(const at::Tensor& output, const c10::optional<at::Tensor>& residual, bool fused) {
    if (residual && !fused) return at::add(output, *residual);
    return output;
}

}  // namespace coreml
