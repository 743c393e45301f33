#include "runtime/WinogradConvolution.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/passes/dead_code_elimination.h>
#include <torch/script.h>

#include "base/CpuInfo.h"
#include "runtime/GraphConstants.h"
#include "runtime/WinogradKernel.h"

namespace coreml {

namespace {

// Transformed inputs and products of one block kept within a core's second-level
// cache (512 KiB and more on the processors this runs on), with room for the weights.
constexpr int64_t kBlockBytes = 256 << 10;
// A layer whose transformed inputs and products fit this is one block, so that its
// weights are read once: a deep layer has few tiles and large weights.
constexpr int64_t kWholeLayerBytes = 1 << 20;
// F(4×4, 3×3) where its transformed weights stay this small; wider layers take
// F(2×2, 3×3). The weights of every layer are read on every forward, and those of
// F(4×4) of a wide layer (four times the weights) no longer stay in the shared cache:
// the deep layers of a small network then took longer than the direct convolution.
constexpr int64_t kLargeTileWeightBytes = 3 << 19;

// The build for `lanes` floats per vector (what a rewritten graph names), null where
// the processor lacks its instructions.
const winograd::Build* buildFor(int64_t lanes) {
    if (lanes == winograd::kAvx512Build.lanes && cpuHasAvx512()) return &winograd::kAvx512Build;
    if (lanes == winograd::kAvx2Build.lanes && cpuHasAvx2AndFma()) return &winograd::kAvx2Build;
    return nullptr;
}

int64_t roundUp(int64_t value, int64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

int64_t tileOutputsFor(int64_t inChannels, int64_t outChannels) {
    const int64_t largeTileWeightBytes = 36 * int64_t{sizeof(float)} * inChannels * outChannels;
    return largeTileWeightBytes <= kLargeTileWeightBytes ? 4 : 2;
}

// Gᵀ's rows for F(m×m, 3×3): (m + 2) × 3.
constexpr double kLargeTileG[6][3] = {
    {1.0 / 4, 0.0, 0.0},           {-1.0 / 6, -1.0 / 6, -1.0 / 6}, {-1.0 / 6, 1.0 / 6, -1.0 / 6},
    {1.0 / 24, 1.0 / 12, 1.0 / 6}, {1.0 / 24, -1.0 / 12, 1.0 / 6}, {0.0, 0.0, 1.0},
};
constexpr double kSmallTileG[4][3] = {{1.0, 0.0, 0.0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0.0, 0.0, 1.0}};

// U = G g Gᵀ of one input channel for every output channel. `kernels` holds that
// channel's nine taps as rows over the output channels ([9][outChannels]); `planes`
// points at its row of the first of the (m + 2)² planes, `planeFloats` apart. Every
// loop runs over the output channels, so reads and writes both stream: the shipped
// model's weights transform in about 10 ms instead of 60.
template <int TileInputs>
void transformInputChannel(const double* kernels, int64_t outChannels, const double (&G)[TileInputs][3], double* rows,
                           float* planes, int64_t planeFloats) {
    for (int a = 0; a < TileInputs; ++a) {  // rows = G g
        for (int j = 0; j < 3; ++j) {
            const double* top = kernels + j * outChannels;
            const double* middle = kernels + (3 + j) * outChannels;
            const double* bottom = kernels + (6 + j) * outChannels;
            double* row = rows + (a * 3 + j) * outChannels;
            for (int64_t out = 0; out < outChannels; ++out) {
                row[out] = G[a][0] * top[out] + G[a][1] * middle[out] + G[a][2] * bottom[out];
            }
        }
    }
    for (int a = 0; a < TileInputs; ++a) {  // U = rows Gᵀ, rounded once
        const double* first = rows + (a * 3) * outChannels;
        const double* second = first + outChannels;
        const double* third = second + outChannels;
        for (int b = 0; b < TileInputs; ++b) {
            float* plane = planes + (a * TileInputs + b) * planeFloats;
            for (int64_t out = 0; out < outChannels; ++out) {
                plane[out] = static_cast<float>(first[out] * G[b][0] + second[out] * G[b][1] + third[out] * G[b][2]);
            }
        }
    }
}

// U = G g Gᵀ for every (output, input) pair, in double and rounded once, laid out
// [(m + 2)²][inStride][outStride] with zeros in the padding.
at::Tensor transformedWeights(const at::Tensor& weight, const winograd::Build& build) {
    const int64_t outChannels = weight.size(0);
    const int64_t inChannels = weight.size(1);
    const at::Tensor taps = weight.to(at::kDouble).permute({1, 2, 3, 0}).contiguous();  // [in][3][3][out]
    const int64_t tileInputs = tileOutputsFor(inChannels, outChannels) + 2;
    const int64_t inStride = roundUp(inChannels, build.lanes);
    const int64_t outStride = roundUp(outChannels, build.columnBlock);
    at::Tensor u = at::zeros({tileInputs * tileInputs, inStride, outStride}, at::kFloat);
    std::vector<double> rows(static_cast<size_t>(tileInputs * 3 * outChannels));
    const double* source = taps.data_ptr<double>();
    float* target = u.data_ptr<float>();
    for (int64_t in = 0; in < inChannels; ++in) {
        const double* kernels = source + in * 9 * outChannels;
        float* planes = target + in * outStride;
        if (tileInputs == 6) {
            transformInputChannel<6>(kernels, outChannels, kLargeTileG, rows.data(), planes, inStride * outStride);
        } else {
            transformInputChannel<4>(kernels, outChannels, kSmallTileG, rows.data(), planes, inStride * outStride);
        }
    }
    return u;
}

// Tiles per block: all of them where their transformed inputs and products fit
// kWholeLayerBytes, otherwise as many as fit kBlockBytes.
int64_t blockTilesFor(const winograd::Layer& layer) {
    const int64_t tileBytes = layer.points() * int64_t{sizeof(float)} * (layer.inStride + layer.outStride);
    if (layer.tiles() * tileBytes <= kWholeLayerBytes) return layer.tiles();
    return std::max<int64_t>(1, kBlockBytes / tileBytes);
}

at::Tensor winogradConv3x3(const at::Tensor& input, const at::Tensor& weights, const at::Tensor& originalWeight,
                           const c10::optional<at::Tensor>& bias, bool relu, int64_t lanes) {
    const winograd::Build* build = buildFor(lanes);
    const int64_t outChannels = originalWeight.size(0);
    if (build == nullptr || input.scalar_type() != at::kFloat || input.dim() != 4 || input.is_mkldnn() ||
        input.size(1) != originalWeight.size(1)) {
        at::Tensor result = at::conv2d(input, originalWeight.to(input.scalar_type()),
                                       bias ? bias->to(input.scalar_type()) : at::Tensor(), {1, 1}, {1, 1});
        return relu ? at::relu(result) : result;
    }
    winograd::Layer layer;
    layer.tileOutputs = weights.size(0) == 36 ? 4 : 2;
    layer.height = input.size(2);
    layer.width = input.size(3);
    layer.inChannels = input.size(1);
    layer.outChannels = outChannels;
    layer.inStride = weights.size(1);
    layer.outStride = weights.size(2);
    layer.blockTiles = blockTilesFor(layer);

    const int64_t batch = input.size(0);
    // Channels-last, and the channels padded to whole vectors where they are not.
    at::Tensor channelsLast = input.contiguous(at::MemoryFormat::ChannelsLast).permute({0, 2, 3, 1});
    if (layer.inStride != layer.inChannels) {
        channelsLast = at::constant_pad_nd(channelsLast, {0, layer.inStride - layer.inChannels}, 0.0).contiguous();
    }
    at::Tensor output = at::empty({batch, outChannels, layer.height, layer.width},
                                  input.options().memory_format(at::MemoryFormat::ChannelsLast));
    if (output.numel() == 0) return output;
    // The bias padded to the output stride, zero without one: the kernel reads it a
    // vector at a time.
    at::Tensor paddedBias = at::zeros({layer.outStride}, at::kFloat);
    if (bias) paddedBias.narrow(0, 0, outChannels).copy_(*bias);
    const int64_t blocks = layer.blocks();
    for (int64_t item = 0; item < batch; ++item) {
        winograd::Operands operands;
        operands.input = channelsLast.data_ptr<float>() + item * layer.height * layer.width * layer.inStride;
        operands.weights = weights.data_ptr<float>();
        operands.bias = paddedBias.data_ptr<float>();
        operands.relu = relu;
        operands.output = output.data_ptr<float>() + item * layer.height * layer.width * outChannels;
        at::parallel_for(0, blocks, 1, [&](int64_t first, int64_t end) {
            // Not zeroed: the kernel writes every value it reads.
            const at::Tensor scratch = at::empty({layer.scratchFloats()}, at::kFloat);
            const winograd::Build::Kernel kernel =
                layer.tileOutputs == 4 ? build->convolveBlocks4 : build->convolveBlocks2;
            kernel(layer, operands, first, end, scratch.data_ptr<float>());
        });
    }
    return output;
}

void registerOperatorOnce() {
    static const auto registry = torch::RegisterOperators().op(
        std::string(kWinogradOperator) +
            "(Tensor input, Tensor weights, Tensor original_weight, Tensor? bias, bool relu, int lanes) -> Tensor",
        torch::RegisterOperators::options().catchAllKernel<decltype(winogradConv3x3), &winogradConv3x3>().aliasAnalysis(
            c10::AliasAnalysisKind::FROM_SCHEMA));
}

// The rectifier that alone reads `value`, or null.
torch::jit::Node* soleRectifier(torch::jit::Value* value) {
    torch::jit::Node* user = soleUser(value);
    if (user == nullptr) return nullptr;
    const bool rectifier = user->kind() == c10::aten::relu || user->kind() == c10::aten::relu_;
    return rectifier && user->inputs().size() == 1 ? user : nullptr;
}

}  // namespace

int winogradConvolutions(const std::shared_ptr<torch::jit::Graph>& graph, VectorKernels kernels) {
    const winograd::Build* build = kernels == VectorKernels::avx512 ? buildFor(winograd::kAvx512Build.lanes)
                                   : kernels == VectorKernels::avx2 ? buildFor(winograd::kAvx2Build.lanes)
                                                                    : nullptr;
    if (build == nullptr) return 0;
    registerOperatorOnce();
    std::vector<torch::jit::Node*> convolutions;
    for (torch::jit::Node* node : graph->nodes()) {
        if (node->kind() != c10::aten::conv2d || node->inputs().size() != 7) continue;
        const std::optional<ConstantConvolution> constant = constantConvolution(node);
        if (!constant || constant->weight.size(2) != 3 || constant->weight.size(3) != 3) continue;
        if (!isConstantIntPair(node->input(3), 1) || !isConstantIntPair(node->input(4), 1) ||
            !isConstantIntPair(node->input(5), 1) || !isConstantInt(node->input(6), 1)) {
            continue;
        }
        convolutions.push_back(node);
    }
    for (torch::jit::Node* node : convolutions) {
        const at::Tensor weight = constantConvolution(node)->weight;
        torch::jit::Node* rectifier = soleRectifier(node->output());
        torch::jit::WithInsertPoint here(node);
        torch::jit::Value* weights = graph->insertConstant(transformedWeights(weight, *build));
        torch::jit::Value* relu = graph->insertConstant(rectifier != nullptr);
        torch::jit::Value* lanes = graph->insertConstant(build->lanes);
        torch::jit::Node* fused = graph->create(c10::Symbol::fromQualString(kWinogradOperator),
                                                {node->input(0), weights, node->input(1), node->input(2), relu, lanes});
        fused->insertBefore(node);
        fused->output()->setType(node->output()->type());
        torch::jit::Node* last = rectifier != nullptr ? rectifier : node;
        last->output()->replaceAllUsesWith(fused->output());
        if (rectifier != nullptr) rectifier->destroy();
        node->destroy();
    }
    if (!convolutions.empty()) torch::jit::EliminateDeadCode(graph);
    return static_cast<int>(convolutions.size());
}

}  // namespace coreml
