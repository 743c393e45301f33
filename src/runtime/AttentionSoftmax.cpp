#include "runtime/AttentionSoftmax.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/Parallel.h>
#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/passes/dead_code_elimination.h>
#include <torch/csrc/jit/runtime/graph_iterator.h>
#include <torch/script.h>

#include "base/CpuInfo.h"
#include "runtime/GraphConstants.h"
#include "runtime/SoftmaxKernel.h"

namespace coreml {

namespace {

constexpr const char* kOperatorName = "coreml::scaled_softmax";

// Elements of work a parallel task gets at least: a few rows of a transformer's scores.
constexpr int64_t kTaskElements = 1 << 15;

// The processor's widest build of the row kernel, or null where it has neither.
const softmax::Build* rowKernel() {
    static const softmax::Build* const build = cpuHasAvx512()       ? &softmax::kAvx512Build
                                               : cpuHasAvx2AndFma() ? &softmax::kAvx2Build
                                                                    : nullptr;
    return build;
}

// Runs `rows` (a build's row function) over every row of the contiguous rows, in
// parallel tasks of a few rows.
template <typename Element>
void softmaxAllRows(void (*rows)(const Element*, Element*, int64_t, int64_t, float, float*), const Element* in,
                    Element* out, int64_t rowCount, int64_t length, float scale) {
    at::parallel_for(0, rowCount, std::max<int64_t>(1, kTaskElements / length), [&](int64_t first, int64_t end) {
        std::vector<float> scratch(static_cast<size_t>(length));
        rows(in + first * length, out + first * length, end - first, length, scale, scratch.data());
    });
}

}  // namespace

at::Tensor scaledSoftmax(const at::Tensor& input, double scale) {
    const bool bf16 = input.scalar_type() == at::kBFloat16;
    const bool float32 = input.scalar_type() == at::kFloat;
    const softmax::Build* build = rowKernel();
    if ((bf16 || float32) && input.dim() > 0 && input.numel() > 0 && build != nullptr) {
        const at::Tensor rows = input.contiguous();
        at::Tensor result = at::empty_like(rows);
        const int64_t length = rows.size(-1);
        const int64_t rowCount = rows.numel() / length;
        const auto scaleFloat = static_cast<float>(scale);
        if (bf16) {
            softmaxAllRows(build->bf16Rows, reinterpret_cast<const uint16_t*>(rows.data_ptr<at::BFloat16>()),
                           reinterpret_cast<uint16_t*>(result.data_ptr<at::BFloat16>()), rowCount, length, scaleFloat);
        } else {
            softmaxAllRows(build->float32Rows, rows.data_ptr<float>(), result.data_ptr<float>(), rowCount, length,
                           scaleFloat);
        }
        return result;
    }
    return at::softmax(scale == 1.0 ? input : input * scale, -1);
}

namespace {

void registerOperatorOnce() {
    static const auto registry = torch::RegisterOperators().op(
        std::string(kOperatorName) + "(Tensor self, float scale) -> Tensor",
        torch::RegisterOperators::options().catchAllKernel<decltype(scaledSoftmax), &scaledSoftmax>().aliasAnalysis(
            c10::AliasAnalysisKind::FROM_SCHEMA));
}

std::optional<double> constantNumber(torch::jit::Value* value) {
    const std::optional<c10::IValue> constant = torch::jit::toIValue(value);
    if (!constant) return std::nullopt;
    if (constant->isDouble()) return constant->toDouble();
    if (constant->isInt()) return static_cast<double>(constant->toInt());
    // Only a zero-dimensional tensor: one of shape [1, 1] would broadcast the product.
    if (constant->isTensor() && constant->toTensor().dim() == 0) return constant->toTensor().item<double>();
    return std::nullopt;
}

// The softmax's input and its scale: a product or quotient by a constant that only
// the softmax reads is taken into the softmax.
std::pair<torch::jit::Value*, double> scaledInput(torch::jit::Value* input) {
    torch::jit::Node* producer = input->node();
    const bool isMul = producer->kind() == c10::Symbol::fromQualString("aten::mul");
    const bool isDiv = producer->kind() == c10::Symbol::fromQualString("aten::div");
    if ((!isMul && !isDiv) || producer->inputs().size() != 2 || input->uses().size() != 1) return {input, 1.0};
    torch::jit::Value* left = producer->input(0);
    torch::jit::Value* right = producer->input(1);
    const bool leftIsTensor = left->type()->kind() == c10::TypeKind::TensorType;
    // A factor of 1 stays: the operator reads scale 1 as no product at all, which for
    // an integer tensor would skip its promotion to floating point.
    if (const std::optional<double> c = constantNumber(right); c && leftIsTensor && *c != 0.0 && *c != 1.0) {
        return {left, isMul ? *c : 1.0 / *c};
    }
    if (const std::optional<double> c = constantNumber(left);
        c && isMul && *c != 1.0 && right->type()->kind() == c10::TypeKind::TensorType) {
        return {right, *c};
    }
    return {input, 1.0};
}

}  // namespace

int fuseAttentionSoftmax(std::shared_ptr<torch::jit::Graph> graph) {
    registerOperatorOnce();
    const c10::Symbol softmax = c10::Symbol::fromQualString("aten::softmax");
    std::vector<torch::jit::Node*> softmaxes;
    for (torch::jit::DepthFirstGraphNodeIterator it(graph); torch::jit::Node* node = it.next();) {
        if (node->kind() == softmax && node->inputs().size() == 3 && isConstantInt(node->input(1), -1) &&
            isConstantNone(node->input(2))) {
            softmaxes.push_back(node);
        }
    }
    for (torch::jit::Node* node : softmaxes) {
        const auto [input, scale] = scaledInput(node->input(0));
        torch::jit::WithInsertPoint insertBefore(node);
        torch::jit::Value* scaleValue = graph->insertConstant(scale);
        torch::jit::Node* fused = graph->create(c10::Symbol::fromQualString(kOperatorName), {input, scaleValue});
        fused->insertBefore(node);
        fused->output()->setType(node->output()->type());
        node->output()->replaceAllUsesWith(fused->output());
        node->destroy();
    }
    if (!softmaxes.empty()) torch::jit::EliminateDeadCode(graph);
    return static_cast<int>(softmaxes.size());
}

}  // namespace coreml
