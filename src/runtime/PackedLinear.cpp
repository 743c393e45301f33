/*
 * Replaces constant linear layers of a TorchScript graph with oneDNN matrix products that also
 * apply the bias and, where they can, the activation and residual. The rewrite registers the
 * operator, then makes one object per matched layer to hold its weights and bias. When called,
 * that object treats the input as rows, fetches or builds the product for that row count, and runs
 * it into a new tensor. Building is serialized by a lock; execution is not.
 */
#include "runtime/PackedLinear.h"

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <torch/custom_class.h>
#include <oneapi/dnnl/dnnl.hpp>

#include "runtime/LinearEpilogue.h"

namespace coreml {

namespace {

constexpr const char* kOperatorName = "coreml::packed_linear";

using Tag = dnnl::memory::format_tag;
constexpr dnnl::memory::data_type kFloat32 = dnnl::memory::data_type::f32;

// One linear layer: y = x Wᵀ + b, then its activation, then + residual. The weights
// are packed at the first forward, in the layout oneDNN chooses for its row count
// (PackedWeights).
// The products are made once per row count and kind (with or without the residual),
// under a lock, and run with a scratchpad of each call's own, so calls may come
// from any thread.
class PackedLinear : public torch::CustomClassHolder {
public:
    explicit PackedLinear(const ConstantLinear& layer)
        : outputs_(layer.weight.size(0)),
          inputs_(layer.weight.size(1)),
          epilogue_(layer.activation, false),
          weights_(layer.weight, kFloat32),
          bias_(layer.bias) {}

    at::Tensor run(const at::Tensor& input, const c10::optional<at::Tensor>& residual) {
        TORCH_CHECK(input.scalar_type() == at::kFloat && input.dim() >= 1 && input.size(-1) == inputs_,
                    "packed linear layer: expected a float32 input of ", inputs_, " features, got ",
                    input.scalar_type(), " of shape ", input.sizes());
        const at::Tensor x = input.contiguous();
        std::vector<int64_t> sizes = x.sizes().vec();
        sizes.back() = outputs_;
        at::Tensor output = at::empty(sizes, x.options());
        // Leading dimensions collapse into rows: a 2 x 5 x 768 input to a 768-feature layer gives
        // 7680 / 768 = 10 rows. A zero leading dimension gives 0 rows and skips the product.
        const int64_t rows = x.numel() / inputs_;
        // This one decision picks the product, its arguments and what finish is told, so all three
        // must see the same value.
        const bool fusedResidual = LinearEpilogue::fusesResidual(residual, output);
        if (rows > 0) {
            // contiguous() may return a fresh copy; this local keeps it alive until the product
            // has run.
            const at::Tensor residualRows = fusedResidual ? residual->contiguous() : at::Tensor();
            const Product& product = productFor(rows, fusedResidual);
            const dnnl::engine& engine = oneDnnCpuEngine();
            at::Tensor scratchpad =
                at::empty({static_cast<int64_t>(product.scratchpad.get_size())}, x.options().dtype(at::kByte));
            std::unordered_map<int, dnnl::memory> arguments{
                {DNNL_ARG_SRC, dnnl::memory({{rows, inputs_}, kFloat32, Tag::ab}, engine, x.data_ptr())},
                {DNNL_ARG_WEIGHTS, product.weights},
                {DNNL_ARG_BIAS, dnnl::memory({{1, outputs_}, kFloat32, Tag::ab}, engine, bias_.data_ptr())},
                {DNNL_ARG_DST, dnnl::memory({{rows, outputs_}, kFloat32, Tag::ab}, engine, output.data_ptr())},
                {DNNL_ARG_SCRATCHPAD, dnnl::memory(product.scratchpad, engine, scratchpad.data_ptr())}};
            epilogue_.addArguments(arguments, rows, outputs_, bias_, residualRows);
            dnnl::stream stream(engine);
            product.primitive.execute(stream, arguments);
            stream.wait();
        }
        return LinearEpilogue::finish(output, residual, fusedResidual);
    }

private:
    struct Product {
        dnnl::matmul primitive;
        dnnl::memory weights;
        dnnl::memory::desc scratchpad;
    };

    const Product& productFor(int64_t rows, bool withResidual) {
        std::lock_guard lock(mutex_);
        const auto key = std::make_pair(rows, withResidual);
        if (auto found = products_.find(key); found != products_.end()) return found->second;
        const dnnl::engine& engine = oneDnnCpuEngine();
        dnnl::primitive_attr attributes;
        attributes.set_post_ops(epilogue_.postOps(rows, outputs_, withResidual));
        // In user mode oneDNN expects the scratch memory as an execution argument;
        // scratchpad_desc() tells run how many bytes to allocate.
        attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        // Tag::any leaves the weight layout to oneDNN, while the other tensors stay plain
        // row-major. The 1 x outputs_ bias broadcasts over the rows.
        const dnnl::matmul::desc description({{rows, inputs_}, kFloat32, Tag::ab},
                                             {{inputs_, outputs_}, kFloat32, Tag::any},
                                             {{1, outputs_}, kFloat32, Tag::ab}, {{rows, outputs_}, kFloat32, Tag::ab});
        const dnnl::matmul::primitive_desc chosen(description, attributes, engine);
        const dnnl::memory weights = weights_.in(chosen.weights_desc());
        // Map nodes do not move and nothing is erased, so the returned reference stays valid after
        // the lock is released. Ten rows with and without a fused residual make two entries.
        return products_.emplace(key, Product{dnnl::matmul(chosen), weights, chosen.scratchpad_desc()}).first->second;
    }

    const int64_t outputs_;
    const int64_t inputs_;
    const LinearEpilogue epilogue_;
    std::mutex mutex_;
    PackedWeights weights_;  // under mutex_
    // Each run hands oneDNN a raw pointer into this tensor, so it must outlive every call.
    const at::Tensor bias_;
    std::map<std::pair<int64_t, bool>, Product> products_;
};

}  // namespace

int packLinearLayers(std::shared_ptr<torch::jit::Graph> graph) {
    registerLinearOperatorOnce<PackedLinear>("PackedLinear", kOperatorName);
    return rewriteConstantLinears(graph, kOperatorName, [](const ConstantLinear& layer) {
        return c10::IValue(c10::make_intrusive<PackedLinear>(layer));
    });
}

}  // namespace coreml
