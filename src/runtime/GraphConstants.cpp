/*
 * Reads facts off graph values through toIValue, which yields something only for constants. For
 * anything else these helpers answer nullopt or false, so a pass can leave the node alone.
 */
#include "runtime/GraphConstants.h"

#include <torch/csrc/jit/ir/ir.h>

namespace coreml {

std::optional<at::Tensor> constantTensor(torch::jit::Value* value) {
    const std::optional<c10::IValue> constant = torch::jit::toIValue(value);
    if (!constant || !constant->isTensor()) return std::nullopt;
    return constant->toTensor();
}

bool isConstantInt(torch::jit::Value* value, int64_t expected) {
    const std::optional<c10::IValue> constant = torch::jit::toIValue(value);
    return constant && constant->isInt() && constant->toInt() == expected;
}

// The length is checked before the elements are read, so a list such as [1] or [1, 1, 1] answers
// false.
bool isConstantIntPair(torch::jit::Value* value, int64_t expected) {
    const std::optional<c10::IValue> constant = torch::jit::toIValue(value);
    if (!constant || !constant->isIntList()) return false;
    const c10::List<int64_t> values = constant->toIntList();
    return values.size() == 2 && values.get(0) == expected && values.get(1) == expected;
}

bool isConstantNone(torch::jit::Value* value) {
    const std::optional<c10::IValue> constant = torch::jit::toIValue(value);
    return constant && constant->isNone();
}

std::optional<ConstantConvolution> constantConvolution(torch::jit::Node* conv2d) {
    const std::optional<at::Tensor> weight = constantTensor(conv2d->input(1));
    if (!weight || weight->scalar_type() != at::kFloat || weight->dim() != 4) return std::nullopt;
    const std::optional<at::Tensor> bias = constantTensor(conv2d->input(2));
    // Without a constant tensor only a constant None passes, so a bias computed at run time is
    // refused rather than taken for no bias.
    if (bias ? bias->scalar_type() != at::kFloat : !isConstantNone(conv2d->input(2))) return std::nullopt;
    return ConstantConvolution{*weight, bias ? *bias : at::Tensor()};
}

// Uses count reads, not nodes: add(x, x) reads x twice and so gives null.
torch::jit::Node* soleUser(torch::jit::Value* value) {
    return value->uses().size() == 1 ? value->uses()[0].user : nullptr;
}

}  // namespace coreml
