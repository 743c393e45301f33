// What the runtime's graph-rewrite tests ask of a module: how many top-level nodes of
// one kind its forward graph holds, and its forward's tensor under inference mode;
// and the tiny transformer layer the linear-layer rewrites are tried on.
// Header only; for the tests that link the runtime.
#pragma once

#include <string>
#include <vector>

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

inline constexpr int64_t kTinyWidth = 16;
inline constexpr int64_t kTinyHidden = 40;

// A pre-norm transformer layer of width 16 (two heads, MLP 40) and a head without
// bias, with seeded weights; `tail` is the last statement of forward, reading the
// layer's output x.
inline torch::jit::Module tinyTransformer(const std::string& tail) {
    at::manual_seed(3);
    torch::jit::Module module("m");
    const auto weights = [&](const char* name, std::vector<int64_t> sizes) {
        module.register_parameter(name, at::randn(sizes) * 0.3, false);
    };
    weights("qkv_w", {3 * kTinyWidth, kTinyWidth});
    weights("qkv_b", {3 * kTinyWidth});
    weights("proj_w", {kTinyWidth, kTinyWidth});
    weights("proj_b", {kTinyWidth});
    weights("fc1_w", {kTinyHidden, kTinyWidth});
    weights("fc1_b", {kTinyHidden});
    weights("fc2_w", {kTinyWidth, kTinyHidden});
    weights("fc2_b", {kTinyWidth});
    weights("head_w", {5, kTinyWidth});
    weights("offset", {kTinyWidth});
    module.define(R"(
def forward(self, x):
    b, n, c = x.shape
    h = torch.layer_norm(x, [16], None, None, 1e-6)
    qkv = torch.linear(h, self.qkv_w, self.qkv_b).reshape(b, n, 3, 2, 8).permute(2, 0, 3, 1, 4)
    q, k, v = qkv[0], qkv[1], qkv[2]
    a = ((q @ k.transpose(-2, -1)) * 0.35).softmax(dim=-1)
    x = x + torch.linear((a @ v).transpose(1, 2).reshape(b, n, c), self.proj_w, self.proj_b)
    h = torch.layer_norm(x, [16], None, None, 1e-6)
    x = torch.linear(torch.gelu(torch.linear(h, self.fc1_w, self.fc1_b)), self.fc2_w, self.fc2_b) + x
)" + std::string("    ") +
                  tail + "\n");
    module.eval();
    return module;
}

}  // namespace coreml::testing
