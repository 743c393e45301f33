// What the runtime's graph-rewrite tests ask of a module: how many top-level nodes of
// one kind its forward graph holds, and its forward's tensor under inference mode.
// Header only; for the tests that link the runtime.
#pragma once

#include <torch/script.h>

namespace coreml::testing {

inline int countOf(const torch::jit::Module& module, const char* kind) {
    int count = 0;
    for (const torch::jit::Node* node : module.get_method("forward").graph()->nodes()) {
        if (node->kind() == c10::Symbol::fromQualString(kind)) ++count;
    }
    return count;
}

inline at::Tensor run(torch::jit::Module& module, const at::Tensor& input) {
    c10::InferenceMode inferenceMode;
    return module.forward({input}).toTensor();
}

}  // namespace coreml::testing
