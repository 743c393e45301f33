// Convolution speed on one thread: each 3×3 layer shape of the shipped model (one of
// its three networks, its own weights) and its whole forward, by libtorch (frozen and
// optimised for inference: oneDNN's direct convolution) and by the helper's Winograd
// kernels, in the build RuntimeSettings chooses (ATEN_CPU_CAPABILITY=avx2
// DNNL_MAX_CPU_ISA=AVX2 holds both sides to AVX2). A layer alone keeps its weights in
// cache across iterations; the whole forward shows what reading them costs.
//   build/bench/convolution_bench [--benchmark_filter=Forward]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <torch/csrc/jit/passes/common_subexpression_elimination.h>
#include <torch/csrc/jit/passes/constant_pooling.h>
#include <torch/script.h>

#include "base/RuntimeSettings.h"
#include "runtime/WinogradConvolution.h"

namespace {

using namespace coreml;

const std::string kShippedModel = std::string(PROJECT_SOURCE_DIR) + "/models/instrument-family/model.pt";

torch::jit::Module& shippedModel() {
    static torch::jit::Module model = [] {
        torch::jit::Module loaded = torch::jit::load(kShippedModel);
        loaded.eval();
        return loaded;
    }();
    return model;
}

// A frozen module of one convolution and its rectifier, optimised by libtorch or
// rewritten to the Winograd kernels.
torch::jit::Module layerModule(const at::Tensor& weight, bool winograd) {
    torch::jit::Module module("m");
    module.register_parameter("weight", weight, false);
    module.register_parameter("bias", at::zeros({weight.size(0)}), false);
    module.define(
        "def forward(self, x):\n"
        "    return torch.relu(torch.conv2d(x, self.weight, self.bias, [1, 1], [1, 1], [1, 1], 1))\n");
    module.eval();
    torch::jit::Module frozen = torch::jit::freeze(module);
    if (winograd) {
        winogradConvolutions(frozen.get_method("forward").graph(), RuntimeSettings::current().convolutionKernels);
        return frozen;
    }
    return torch::jit::optimize_for_inference(frozen);
}

// The shipped model's layers: its features' module index and the image each reads.
struct LayerShape {
    int index;
    int64_t height, width;
};
const LayerShape kLayers[] = {{3, 256, 64}, {7, 128, 32}, {10, 128, 32}, {14, 64, 16}, {17, 64, 16},
                              {21, 32, 8},  {24, 32, 8},  {28, 32, 4},   {31, 32, 4}};

void runLayer(benchmark::State& state, bool winograd) {
    at::set_num_threads(1);
    const LayerShape& shape = kLayers[state.range(0)];
    const at::Tensor weight = shippedModel()
                                  .attr("members")
                                  .toModule()
                                  .attr("0")
                                  .toModule()
                                  .attr("features")
                                  .toModule()
                                  .attr(std::to_string(shape.index))
                                  .toModule()
                                  .attr("weight")
                                  .toTensor()
                                  .detach()
                                  .clone();
    torch::jit::Module module = layerModule(weight, winograd);
    const at::Tensor input =
        at::randn({1, weight.size(1), shape.height, shape.width}).contiguous(at::MemoryFormat::ChannelsLast);
    c10::InferenceMode inferenceMode;
    for (auto _ : state) benchmark::DoNotOptimize(module.forward({input}));
    state.SetLabel(std::to_string(weight.size(1)) + "->" + std::to_string(weight.size(0)) + " at " +
                   std::to_string(shape.height) + "x" + std::to_string(shape.width));
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * 9 * static_cast<double>(weight.size(0) * weight.size(1) * shape.height * shape.width),
                           benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

void BM_LayerLibtorch(benchmark::State& state) { runLayer(state, false); }
void BM_LayerWinograd(benchmark::State& state) { runLayer(state, true); }
BENCHMARK(BM_LayerLibtorch)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerWinograd)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

// The whole shipped model, frozen with its common work merged and optimised for
// inference, with or without the Winograd rewrite (as the helper prepares it).
void runForward(benchmark::State& state, bool winograd) {
    at::set_num_threads(1);
    torch::jit::Module frozen = torch::jit::freeze(shippedModel());
    const std::shared_ptr<torch::jit::Graph> graph = frozen.get_method("forward").graph();
    torch::jit::ConstantPooling(graph);
    torch::jit::EliminateCommonSubexpression(graph);
    if (winograd) winogradConvolutions(graph, RuntimeSettings::current().convolutionKernels);
    torch::jit::Module module = torch::jit::optimize_for_inference(frozen);
    const at::Tensor input = at::randn({1, 1024, 128});
    c10::InferenceMode inferenceMode;
    for (int i = 0; i < 3; ++i) module.forward({input});  // the interpreter profiles its first runs
    for (auto _ : state) benchmark::DoNotOptimize(module.forward({input}));
}

void BM_ForwardLibtorch(benchmark::State& state) { runForward(state, false); }
void BM_ForwardWinograd(benchmark::State& state) { runForward(state, true); }
BENCHMARK(BM_ForwardLibtorch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardWinograd)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
