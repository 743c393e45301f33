#include "runtime/ModelPreparation.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <torch/csrc/jit/ir/alias_analysis.h>
#include <torch/csrc/jit/passes/common_subexpression_elimination.h>
#include <torch/csrc/jit/passes/constant_pooling.h>
#include <torch/script.h>

#include "base/Jemalloc.h"
#include "base/Probabilities.h"
#include "features/FeatureRecipe.h"
#include "runtime/AttentionSoftmax.h"
#include "runtime/BFloat16Rewrites.h"
#include "runtime/ForwardThread.h"
#include "runtime/FusedAttention.h"
#include "runtime/Int8Linear.h"
#include "runtime/PackedLinear.h"
#include "runtime/TorchModel.h"
#include "runtime/WinogradConvolution.h"

namespace coreml {

namespace {

// A model whose first forward takes this much processor time on one thread is
// costly: each of its forwards gets every core it may use. A cheap model's forwards
// run one thread each, side by side (ForwardThread). The first forward
// of a graph also profiles it (a cheap model's takes 100-300 ms).
constexpr double kCostlyFirstForwardMs = 1000.0;

// What a cheap model's forwards side by side may hold between them: the team is no
// larger than this many times what one probe forward held.
constexpr uint64_t kSideBySideBytes = uint64_t{1} << 30;

// Largest difference between the probabilities of a cheap model with its
// convolutions in bfloat16 and in float32, on the probe inputs, for the bfloat16
// form to be used.
constexpr double kReducedPrecisionTolerance = 0.01;

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A fixed model input in the range of normalised features, different for each
// `variant`, so that two probes see different inputs.
at::Tensor probeInput(int variant) {
    at::Tensor index = at::arange(recipe::kFrames * recipe::kMelBands, at::kFloat);
    at::Tensor values = variant == 0 ? at::sin(index * 0.37) : at::cos(index * 0.011 + 0.5);
    return (values * 0.8).reshape({1, recipe::kFrames, recipe::kMelBands});
}

bool allFinite(const c10::IValue& output) {
    if (output.isTensor()) return at::isfinite(output.toTensor()).all().item<bool>();
    if (output.isGenericDict()) {
        for (const auto& entry : output.toGenericDict()) {
            const c10::IValue& value = entry.value();
            if (value.isTensor() && !at::isfinite(value.toTensor()).all().item<bool>()) return false;
            if (value.isDouble() && !std::isfinite(value.toDouble())) return false;
        }
    }
    return true;
}

// A model frozen (weights become constants, batch norms fold into the convolutions
// before them) with its identical computations merged: the members of an ensemble that
// hear the same input compute its padding mask and pooling once. Throws when the model
// cannot be frozen.
torch::jit::Module frozenAndMerged(const torch::jit::Module& loaded) {
    torch::jit::Module frozen = torch::jit::freeze(loaded);
    std::shared_ptr<torch::jit::Graph> graph = frozen.get_method("forward").graph();
    torch::jit::ConstantPooling(graph);
    torch::jit::EliminateCommonSubexpression(graph);
    return frozen;
}

// The largest difference between the probabilities two score outputs stand for; +inf
// when they are not both score rows of one length.
double probabilityDifference(const c10::IValue& a, const c10::IValue& b) {
    constexpr double kUnlike = std::numeric_limits<double>::infinity();
    if (!a.isTensor() || !b.isTensor()) return kUnlike;
    const at::Tensor x = a.toTensor().to(at::kDouble).contiguous().reshape({-1});
    const at::Tensor y = b.toTensor().to(at::kDouble).contiguous().reshape({-1});
    if (x.numel() != y.numel() || x.numel() == 0) return kUnlike;
    const auto values = [](const at::Tensor& t) {
        return std::vector<double>(t.data_ptr<double>(), t.data_ptr<double>() + t.numel());
    };
    const std::vector<double> p = probabilitiesOfScores(values(x));
    const std::vector<double> q = probabilitiesOfScores(values(y));
    double largest = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const double difference = std::abs(p[i] - q[i]);
        if (!(difference <= largest)) largest = difference;  // NaN counts as largest
    }
    return largest;
}

// A model frozen, its parts' common work merged, its 3×3 convolutions by Winograd's
// method (runtime/WinogradConvolution.h) and optimised for inference (operators swapped
// for inference kernels): a cheap model's forward runs in about half the time, and
// the shipped model's in 0.55 (AVX2) to 0.6 (AVX-512) of that again, exact float32
// within a few units in the last place, about as fast as bfloat16's direct
// convolutions where the processor has them. Empty when the model cannot be frozen.
std::optional<torch::jit::Module> optimisedForInference(const torch::jit::Module& loaded, VectorKernels kernels) {
    try {
        torch::jit::Module frozen = frozenAndMerged(loaded);
        winogradConvolutions(frozen.get_method("forward").graph(), kernels);
        return torch::jit::optimize_for_inference(frozen);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// True when a frozen graph keeps state across forwards, which forwards running side
// by side would race on: it reads or changes module attributes, calls methods, or
// changes a constant in place (a weight the forward updates, which freezing made a
// constant).
bool keepsState(const torch::jit::Block* block, const torch::jit::AliasDb& aliases) {
    for (const torch::jit::Node* node : block->nodes()) {
        const c10::Symbol kind = node->kind();
        if (kind == c10::prim::GetAttr || kind == c10::prim::SetAttr || kind == c10::prim::CallMethod) return true;
        if (kind == c10::prim::Constant && node->outputs().size() == 1 && aliases.hasWriters(node->output())) {
            return true;
        }
        for (const torch::jit::Block* inner : node->blocks()) {
            if (keepsState(inner, aliases)) return true;
        }
    }
    return false;
}

bool keepsState(torch::jit::Module& frozen) {
    const std::shared_ptr<torch::jit::Graph> graph = frozen.get_method("forward").graph();
    const torch::jit::AliasDb aliases(graph);
    return keepsState(graph->block(), aliases);
}

// Whether libtorch computes a convolution of the optimised graph (its top level), one
// that Winograd's method did not take.
bool hasDirectConvolutions(torch::jit::Module& optimised) {
    for (const torch::jit::Node* node : optimised.get_method("forward").graph()->nodes()) {
        const std::string kind = node->kind().toQualString();
        if (kind.find("conv") != std::string::npos && kind != kWinogradOperator) return true;
    }
    return false;
}

}  // namespace

// A costly model as one graph with its weights as constants, its attention
// softmaxes fused (runtime/AttentionSoftmax.h), and in bfloat16 its layer norms in
// float32, in float32 its linear layers packed for oneDNN (runtime/PackedLinear.h)
// or in int8 (runtime/Int8Linear.h) and its attention chains each one operator
// (runtime/FusedAttention.h). Throws, leaving the module as it was, when it cannot
// be frozen.
void TorchModel::freezeCostly() {
    torch::jit::Module frozen = torch::jit::freeze(module_);
    if (reducedPrecision_) {
        layerNormsInFloat32(frozen);
    } else if (int8Linear_) {
        quantizeLinearLayers(frozen.get_method("forward").graph(), int8ActivationsOfThisCpu());
    } else {
        packLinearLayers(frozen.get_method("forward").graph());
    }
    fuseAttentionSoftmax(frozen.get_method("forward").graph());
    if (!reducedPrecision_) fuseAttentionChains(frozen.get_method("forward").graph());
    module_ = frozen;
}

// Weights and input in bfloat16: its matrix products run on the processor's native
// bfloat16 units with float32 accumulation. The module is frozen (one graph, weights
// as constants) so that its layer norms can run in float32 and its attention
// softmaxes as one fused pass (runtime/AttentionSoftmax.h). A model that fails in
// bfloat16 or gives non-finite scores is loaded again as it was.
void TorchModel::tryReducedPrecision(const at::Tensor& probe) {
    bool usable = false;
    try {
        module_.to(at::kBFloat16);
        reducedPrecision_ = true;
        try {
            freezeCostly();
        } catch (const std::exception&) {
            // Runs unfrozen, every operator in bfloat16.
        }
        usable = allFinite(forward(probe));
    } catch (const std::exception&) {
        usable = false;
    }
    if (usable) return;
    reducedPrecision_ = false;
    reloadAsSaved();
}

// A costly model's linear layers in int8, everything else as in float32, with its
// first forward run here as prepareFloat32 does. A model that fails so, or gives
// non-finite scores on the probe, is loaded again as it was. Returns whether it
// computes in int8.
bool TorchModel::tryInt8Linear(const at::Tensor& probe) {
    try {
        int8Linear_ = true;
        freezeCostly();
        if (allFinite(forward(probe))) return true;
    } catch (const std::exception&) {
        // bfloat16 or float32 below
    }
    int8Linear_ = false;
    reloadAsSaved();
    return false;
}

// A costly model in float32 is frozen so that its attention softmaxes run as one
// fused pass, and runs its first forward here: the interpreter's first run of a
// graph profiles and compiles it, and libtorch's blocks and kernels are set up, which
// made the first chunk of the first request take up to half again as long.
// A model that fails frozen runs as loaded.
void TorchModel::prepareFloat32(const at::Tensor& probe) {
    try {
        freezeCostly();
        forward(probe);
        return;
    } catch (const std::exception&) {
        reloadAsSaved();
    }
    forward(probe);  // throws as the model's own predictions will
}

void TorchModel::reloadAsSaved() {
    module_ = torch::jit::load(modelFile_, c10::Device(c10::kCPU));
    module_.eval();
}

// A cheap model runs as optimised for inference, with `exactA` its output for the first
// probe. Where the processor multiplies bfloat16 natively, the convolutions Winograd's
// method leaves compute in bfloat16 when that keeps every probability of both probes
// within kReducedPrecisionTolerance of float32's. Its forwards run side by side on up to one
// thread per CPU, as many as hold kSideBySideBytes between them by what the last probe
// forward held. A model that cannot be frozen, or whose forward keeps state, runs one
// forward at a time (unfrozen: as loaded).
void TorchModel::prepareCheap(std::optional<torch::jit::Module> exact, const c10::IValue& exactA,
                              const at::Tensor& probeA, const at::Tensor& probeB) {
    if (!exact) {
        forwardThreads_ = 1;
        return;
    }
    const bool stateless = !keepsState(*exact);
    const torch::jit::Module loaded = module_;
    module_ = *exact;
    if (options_.reducedPrecision && hasDirectConvolutions(*exact)) {
        try {
            const c10::IValue exactB = forward(probeB);
            torch::jit::Module frozen = frozenAndMerged(loaded);
            winogradConvolutions(frozen.get_method("forward").graph(), options_.convolutionKernels);
            if (convolutionsInBFloat16(frozen) > 0) {
                module_ = frozen;
                double difference = 0;
                // Two runs each: the interpreter profiles a graph on its first runs, and
                // the later runs are those of the graph it keeps.
                for (int run = 0; run < 2; ++run) {
                    difference = std::max({difference, probabilityDifference(forward(probeA), exactA),
                                           probabilityDifference(forward(probeB), exactB)});
                }
                reducedConvolutions_ = difference <= kReducedPrecisionTolerance;
            }
        } catch (const std::exception&) {
            // float32 below
        }
        if (!reducedConvolutions_) module_ = *exact;
    }
    resetThreadPeakBytes();
    forward(probeA);  // the run after profiling (float32: its second) runs the graph it keeps
    const std::optional<uint64_t> peak = threadPeakBytes();
    if (!stateless) {
        forwardThreads_ = 1;
    } else if (peak && *peak > 0) {
        const uint64_t fitting = std::max<uint64_t>(1, kSideBySideBytes / *peak);
        forwardThreads_ = static_cast<int>(std::min<uint64_t>(fitting, static_cast<uint64_t>(forwardThreads_)));
    }
    sideBySide_.store(stateless, std::memory_order_release);
    if (stateless && forwardThreads_ > 1) ForwardThread::instance().warmTeam(*this, probeA);
}

void TorchModel::prepare() {
    ForwardThread& thread = ForwardThread::instance();
    try {
        const at::Tensor probeA = probeInput(0);
        const at::Tensor probeB = probeInput(1);
        costly_ = parameterCount() >= kCostlyParameterCount;
        thread.useThreads(1);
        std::optional<torch::jit::Module> exact;
        c10::IValue exactA;
        if (!costly_) {
            exact = optimisedForInference(module_, options_.convolutionKernels);
            // Processor time of this thread, which does all the work at one thread:
            // a busy machine does not make a cheap model look costly. The first run of
            // a graph also profiles it.
            const double startMs = threadCpuMs();
            exactA = exact ? forwardOn(*exact, probeA) : forward(probeA);
            costly_ = threadCpuMs() - startMs >= kCostlyFirstForwardMs;
        }
        if (thread.stopping()) return;
        forwardThreads_ = std::max(1, options_.modelThreads);
        if (costly_) {
            thread.useThreads(forwardThreads_);
            const bool int8 = options_.int8Linear && tryInt8Linear(probeA);
            if (!int8 && options_.reducedPrecision) tryReducedPrecision(probeA);
            if (!int8 && !reducedPrecision_ && !thread.stopping()) prepareFloat32(probeA);
        } else {
            prepareCheap(std::move(exact), exactA, probeA, probeB);
        }
    } catch (const std::exception&) {
        // A model whose forward fails on the probe answers each prediction with its error.
    }
}

}  // namespace coreml
