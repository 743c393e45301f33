#include "runtime/Int8Linear.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

constexpr const char* kOperatorName = "coreml::int8_linear";
constexpr int kWeightLevels = 127;  // symmetric: -127..127

using Tag = dnnl::memory::format_tag;
constexpr dnnl::memory::data_type kFloat32 = dnnl::memory::data_type::f32;
constexpr dnnl::memory::data_type kUnsigned8 = dnnl::memory::data_type::u8;
constexpr dnnl::memory::data_type kSigned8 = dnnl::memory::data_type::s8;

// One linear layer y = x Wᵀ + b, then its activation, then + residual, with
// W ≈ diag(weightScales) Wq and x ≈ inputScale (xq - zeroPoint):
//   x Wᵀ ≈ inputScale weightScales[n] (xq Wqᵀ - zeroPoint Σk Wq[n, k]),
// so the product runs on xq and Wq with output scales inputScale weightScales[n], and
// the zero point's term joins the bias (the row sums of Wq are fixed). Both change
// with each forward's inputScale, so they are runtime operands of the product, and
// the bias is its first post-op, added to the scaled products.
// Products are made once per row count and kind, under a lock; each call has its
// own scratchpad and scale rows, so calls may come from any thread.
class Int8Linear : public torch::CustomClassHolder {
public:
    Int8Linear(const ConstantLinear& layer, Int8Activations activations)
        : outputs_(layer.weight.size(0)),
          inputs_(layer.weight.size(1)),
          inputLevels_(activations == Int8Activations::eightBit ? 255 : 127),
          epilogue_(layer.activation, true),
          bias_(layer.bias),
          weightScales_(scalesOf(layer.weight)),
          weights_(quantisedWeights(layer.weight, weightScales_), kSigned8) {}

    at::Tensor run(const at::Tensor& input, const c10::optional<at::Tensor>& residual) {
        TORCH_CHECK(input.scalar_type() == at::kFloat && input.dim() >= 1 && input.size(-1) == inputs_,
                    "int8 linear layer: expected a float32 input of ", inputs_, " features, got ", input.scalar_type(),
                    " of shape ", input.sizes());
        const at::Tensor x = input.contiguous();
        std::vector<int64_t> sizes = x.sizes().vec();
        sizes.back() = outputs_;
        at::Tensor output = at::empty(sizes, x.options());
        const int64_t rows = x.numel() / inputs_;
        const bool fusedResidual = LinearEpilogue::fusesResidual(residual, output);
        if (rows == 0) return LinearEpilogue::finish(output, residual, fusedResidual);

        const auto [smallest, largest] = at::aminmax(x);
        const double smallestValue = smallest.item<double>();
        const double largestValue = largest.item<double>();
        if (!std::isfinite(smallestValue) || !std::isfinite(largestValue)) {
            output.fill_(std::numeric_limits<float>::quiet_NaN());
            return LinearEpilogue::finish(output, residual, fusedResidual);
        }
        const double low = std::min(0.0, smallestValue);
        const double high = std::max(0.0, largestValue);
        double inputScale = (high - low) / inputLevels_;
        if (inputScale == 0) inputScale = 1;  // an all-zero input
        const auto zeroPoint = static_cast<int64_t>(std::clamp(std::nearbyint(-low / inputScale), 0.0, 255.0));
        const Product& product = productFor(rows, fusedResidual);
        const dnnl::engine& engine = oneDnnCpuEngine();
        dnnl::stream stream(engine);

        // Rounded to the nearest level; the largest value may land one above the top
        // level, which 7-bit's 16-bit sums still hold (2 × 128 × 127 < 2^15).
        at::Tensor quantised = at::empty({rows, inputs_}, x.options().dtype(at::kByte));
        const dnnl::memory quantisedRows({{rows, inputs_}, kUnsigned8, Tag::ab}, engine, quantised.data_ptr());
        float inverseScale = static_cast<float>(1.0 / inputScale);
        auto zeroPointValue = static_cast<int32_t>(zeroPoint);
        product.quantise.execute(
            stream, {{DNNL_ARG_FROM, dnnl::memory({{rows, inputs_}, kFloat32, Tag::ab}, engine, x.data_ptr())},
                     {DNNL_ARG_TO, quantisedRows},
                     {DNNL_ARG_ATTR_OUTPUT_SCALES, dnnl::memory({{1}, kFloat32, Tag::a}, engine, &inverseScale)},
                     {DNNL_ARG_ATTR_ZERO_POINTS | DNNL_ARG_DST,
                      dnnl::memory({{1}, dnnl::memory::data_type::s32, Tag::a}, engine, &zeroPointValue)}});
        const at::Tensor outputScales = (weightScales_ * inputScale).contiguous();
        const at::Tensor biasRow =
            (bias_ - outputScales * weightRowSums_ * static_cast<double>(zeroPoint)).contiguous();

        const at::Tensor residualRows = fusedResidual ? residual->contiguous() : at::Tensor();
        at::Tensor scratchpad =
            at::empty({static_cast<int64_t>(product.scratchpad.get_size())}, x.options().dtype(at::kByte));
        std::unordered_map<int, dnnl::memory> arguments{
            {DNNL_ARG_SRC, quantisedRows},
            {DNNL_ARG_WEIGHTS, product.weights},
            {DNNL_ARG_DST, dnnl::memory({{rows, outputs_}, kFloat32, Tag::ab}, engine, output.data_ptr())},
            {DNNL_ARG_ATTR_OUTPUT_SCALES,
             dnnl::memory({{outputs_}, kFloat32, Tag::a}, engine, outputScales.data_ptr())},
            {DNNL_ARG_SCRATCHPAD, dnnl::memory(product.scratchpad, engine, scratchpad.data_ptr())}};
        epilogue_.addArguments(arguments, rows, outputs_, biasRow, residualRows);
        product.primitive.execute(stream, arguments);
        stream.wait();
        return LinearEpilogue::finish(output, residual, fusedResidual);
    }

private:
    struct Product {
        dnnl::reorder quantise;  // float32 input rows to u8: x / inputScale + zeroPoint, saturated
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
        attributes.set_output_scales(1 << 1, {DNNL_RUNTIME_F32_VAL});  // one per output column
        attributes.set_post_ops(epilogue_.postOps(rows, outputs_, withResidual));
        attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        const dnnl::matmul::desc description({{rows, inputs_}, kUnsigned8, Tag::ab},
                                             {{inputs_, outputs_}, kSigned8, Tag::any},
                                             {{rows, outputs_}, kFloat32, Tag::ab});
        const dnnl::matmul::primitive_desc chosen(description, attributes, engine);
        const dnnl::memory weights = weights_.in(chosen.weights_desc());
        dnnl::primitive_attr quantising;
        quantising.set_output_scales(0, {DNNL_RUNTIME_F32_VAL});
        quantising.set_zero_points(DNNL_ARG_DST, 0, {DNNL_RUNTIME_S32_VAL});
        const dnnl::reorder::primitive_desc quantise(engine, {{rows, inputs_}, kFloat32, Tag::ab}, engine,
                                                     {{rows, inputs_}, kUnsigned8, Tag::ab}, quantising);
        return products_
            .emplace(key, Product{dnnl::reorder(quantise), dnnl::matmul(chosen), weights, chosen.scratchpad_desc()})
            .first->second;
    }

    const int64_t outputs_;
    const int64_t inputs_;
    const int inputLevels_;
    // Each weight row's scale: its largest magnitude at kWeightLevels (1 for a row of zeros).
    static at::Tensor scalesOf(const at::Tensor& weight) {
        const at::Tensor largest = weight.abs().amax(1);
        return at::where(largest > 0, largest / kWeightLevels, at::ones_like(largest)).contiguous();
    }

    // Wq [outputs, inputs], int8; its row sums are kept for the zero point's term
    // (weightRowSums_ is declared, so made, before weights_, which this fills).
    at::Tensor quantisedWeights(const at::Tensor& weight, const at::Tensor& scales) {
        at::Tensor values =
            at::round(weight / scales.unsqueeze(1)).clamp(-kWeightLevels, kWeightLevels).to(at::kChar).contiguous();
        weightRowSums_ = values.sum(1, false, at::kFloat).contiguous();
        return values;
    }

    const LinearEpilogue epilogue_;
    const at::Tensor bias_;
    const at::Tensor weightScales_;  // [outputs]
    at::Tensor weightRowSums_;       // [outputs], Σk Wq[n, k]
    std::mutex mutex_;
    PackedWeights weights_;  // under mutex_
    std::map<std::pair<int64_t, bool>, Product> products_;
};

}  // namespace

Int8Activations int8ActivationsOfThisCpu() {
    switch (dnnl::get_effective_cpu_isa()) {
        case dnnl::cpu_isa::avx512_core_vnni:
        case dnnl::cpu_isa::avx512_core_bf16:
        case dnnl::cpu_isa::avx512_core_amx:
        case dnnl::cpu_isa::avx2_vnni: return Int8Activations::eightBit;
        default: return Int8Activations::sevenBit;
    }
}

int quantizeLinearLayers(std::shared_ptr<torch::jit::Graph> graph, Int8Activations activations) {
    registerLinearOperatorOnce<Int8Linear>("Int8Linear", kOperatorName);
    return rewriteConstantLinears(graph, kOperatorName, [activations](const ConstantLinear& layer) {
        return c10::IValue(c10::make_intrusive<Int8Linear>(layer, activations));
    });
}

}  // namespace coreml
