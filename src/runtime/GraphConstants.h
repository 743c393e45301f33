// What the graph passes read of a frozen graph: a value's constant tensor or integer,
// a convolution's constant weights (each answers "not a constant" for anything
// computed at run time), and a value's only reader.
#pragma once

#include <cstdint>
#include <optional>

#include <ATen/core/Tensor.h>

namespace torch::jit {
struct Node;
struct Value;
}  // namespace torch::jit

namespace coreml {

// The tensor `value` holds as a constant.
std::optional<at::Tensor> constantTensor(torch::jit::Value* value);

// Whether `value` is the constant integer `expected`, the constant list [expected,
// expected] (a 2-d stride, padding or dilation), or the constant None.
bool isConstantInt(torch::jit::Value* value, int64_t expected);
bool isConstantIntPair(torch::jit::Value* value, int64_t expected);
bool isConstantNone(torch::jit::Value* value);

// An aten::conv2d's weight [out, in, kh, kw] and bias (undefined: none) when both are
// float32 constants (or the bias None).
struct ConstantConvolution {
    at::Tensor weight;
    at::Tensor bias;
};
std::optional<ConstantConvolution> constantConvolution(torch::jit::Node* conv2d);

// The only reader of `value`, or null when it has none or several.
torch::jit::Node* soleUser(torch::jit::Value* value);

}  // namespace coreml
