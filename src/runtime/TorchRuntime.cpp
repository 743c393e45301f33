// Model runtime on libtorch: the only core source that includes libtorch.
// MLMultiArray wraps a contiguous float32 tensor; MLModel is a TorchScript
// module plus its label list.
#include <dlfcn.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <omp.h>

#include <ATen/Parallel.h>
#include <torch/csrc/jit/ir/alias_analysis.h>
#include <torch/csrc/jit/ir/subgraph_matcher.h>
#include <torch/csrc/jit/passes/common_subexpression_elimination.h>
#include <torch/csrc/jit/passes/constant_pooling.h>
#include <torch/csrc/jit/passes/subgraph_rewrite.h>
#include <torch/script.h>

#include "base/Jemalloc.h"
#include "base/Log.h"
#include "base/MLMultiArray.h"
#include "base/Probabilities.h"
#include "base/RuntimeSettings.h"
#include "features/FeatureRecipe.h"
#include "runtime/AttentionSoftmax.h"
#include "runtime/GraphConstants.h"
#include "runtime/ModelDirectory.h"
#include "runtime/ModelRuntime.h"
#include "runtime/TorchAllocator.h"
#include "runtime/WinogradConvolution.h"

namespace coreml {

namespace {

// One line of a libtorch message: the first, which names the failure; the rest
// is a C++ trace that means nothing to the host. A TorchScript interpreter error
// starts with a fixed header and a script trace and names the failure last.
std::string firstLine(const std::string& text) {
    std::string line;
    if (text.rfind("The following operation failed in the TorchScript interpreter", 0) == 0) {
        const size_t last = text.find_last_not_of("\r\n ");
        if (last != std::string::npos) {
            const size_t newline = text.rfind('\n', last);
            const size_t begin = newline == std::string::npos ? 0 : newline + 1;
            line = text.substr(begin, last - begin + 1);
        }
    } else {
        line = text.substr(0, text.find('\n'));
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line.empty() ? std::string("unknown error") : line;
}

std::string shortMessage(const std::exception& error) {
    if (auto* torchError = dynamic_cast<const c10::Error*>(&error)) {
        return firstLine(torchError->what_without_backtrace());
    }
    return firstLine(error.what());
}

// OpenBLAS (behind libtorch's matrix products) keeps a thread pool of its own that
// libtorch's thread setting does not reach; its busy-waiting threads would compete
// with decoding for the cores. Absent when libtorch uses another BLAS.
using SetBlasThreads = void (*)(int);
SetBlasThreads openBlasThreadSetter() {
    static const auto setter = reinterpret_cast<SetBlasThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    return setter;
}

// Once per process, before libtorch does any work: the caching allocator (where the C
// library's allocator serves the process; jemalloc keeps freed blocks itself), and one
// inter-op thread (the inter-op count can only be set before any parallel work;
// our models do not use inter-op parallelism).
void setUpRuntimeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The kernel choice is read at libtorch's first kernel, which comes after this.
        RuntimeSettings::current().applyToProcess();
        if (RuntimeSettings::current().tensorCacheBytes > 0) TorchAllocator::installOnce();
        try {
            at::set_num_threads(1);
            at::set_num_interop_threads(1);
        } catch (const std::exception&) {
            // Already fixed by earlier parallel work; the default is harmless.
        }
    });
}

class TorchModel;

// One prediction waiting for the forward thread. Owned by the predicting thread,
// which waits on `done` and reads the results only after it is set.
struct PendingForward {
    const TorchModel* model = nullptr;
    at::Tensor input;  // [1, 1024, 128] float32
    WallClock::time_point queuedAt;
    c10::IValue output;
    std::string errorText;  // only the text crosses threads, never an exception object
    double queuedMs = 0;
    std::promise<void> done;
};

// The process's model work, in arrival order: preparations and forwards each run
// alone, on the one long-lived forward thread, except that the predictions of a cheap,
// frozen model are served side by side by a team of threads (the forward thread and
// its helpers, one per CPU the model may use), each taking the next waiting
// prediction of that model as soon as it is free, for as long as that model's
// predictions come first in the queue. Each such forward is one thread's: no thread
// waits for another inside it (an intra-op team meets at every layer, and waits for
// any member the system preempted to decode a file), and each prediction's scores are
// those it gets alone. Anything else waits until the team's forwards have ended.
// libtorch's OpenMP keeps a team of helper threads for each thread that starts
// parallel work, so forwards made from the worker pool would leave a team behind on
// every worker; the intra-op thread count, a setting of the calling thread, is set
// on the forward thread for costly forwards and is one on the helpers.
class ForwardThread {
public:
    static ForwardThread& instance() {
        // Never destroyed: workers may still hand it work while the process exits.
        static ForwardThread* const thread = [] {
            auto* created = new ForwardThread;
            existing().store(created);
            return created;
        }();
        return *thread;
    }

    // The thread if it was ever started, else null.
    static std::atomic<ForwardThread*>& existing() {
        static std::atomic<ForwardThread*> thread{nullptr};
        return thread;
    }

    // Starts no more work (predictions already waiting never run: the process is
    // exiting) and waits for what is running.
    void stop() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        idle_.wait(lock, [this] { return running_ == 0 && !alone_; });
    }

    // Queues a job (a model's preparation) to run on the forward thread; once the
    // runtime has stopped, drops it.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;  // the job is dropped
            queue_.push_back(Item{std::move(job), nullptr});
        }
        ready_.notify_all();
    }

    // Runs `pending` and returns once its results are set.
    void predict(PendingForward& pending);

    // Starts the team of `model` and runs `input` through it once on every helper, each
    // thread's first forward (oneDNN makes its kernels per thread: a burst of short files
    // on 15 CPUs ran 7 % slower without), so that no request pays for it. Called on the
    // forward thread, by the model's preparation.
    void warmTeam(const TorchModel& model, const at::Tensor& input);

    // True once stopped: a preparation stops at its next step.
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // The intra-op threads of this thread's forwards. Called on the forward thread only.
    // libtorch and oneDNN read the calling thread's OpenMP team size at every parallel
    // step; libtorch's process-wide count stays one (set once, before any work), and
    // is what every other thread starts with at its first parallel work.
    void useThreads(int threads) {
        if (threads == threads_) return;
        if (threads_ == 0) at::get_num_threads();  // libtorch's start on this thread, which sets its team size
        omp_set_num_threads(threads);
        if (SetBlasThreads setBlasThreads = openBlasThreadSetter()) setBlasThreads(threads);
        threads_ = threads;
    }

private:
    struct Item {
        std::function<void()> job;
        PendingForward* prediction;
    };

    ForwardThread() {
        std::thread([this] { serve(true); }).detach();
    }

    // The loop of the forward thread (`primary`) and of each helper.
    void serve(bool primary);
    // True when this thread may take the queue's first item now. Called locked.
    bool mayTakeFirst(bool primary) const;
    // Starts helpers up to the team size of a model served side by side. Called locked.
    void growTeam(int teamSize);

    // Every helper whose warm-up round is behind warmRound_ runs warmModel_ once.
    uint64_t warmRound_ = 0;
    const TorchModel* warmModel_ = nullptr;
    at::Tensor warmInput_;
    int warmed_ = 0;  // helpers done with this round

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::deque<Item> queue_;
    const TorchModel* sideBySideModel_ = nullptr;  // whose forwards are running side by side
    int running_ = 0;                              // forwards running side by side
    bool alone_ = false;                           // a job or a forward running alone
    int helpers_ = 0;
    bool stopping_ = false;
    int threads_ = 0;  // forward thread only
};

std::string shapeText(at::IntArrayRef sizes) {
    std::ostringstream text;
    text << '[';
    for (size_t i = 0; i < sizes.size(); ++i) text << (i ? ", " : "") << sizes[i];
    text << ']';
    return text.str();
}

double numberOf(const c10::IValue& value) {
    if (value.isDouble()) return value.toDouble();
    if (value.isInt()) return static_cast<double>(value.toInt());
    if (value.isBool()) return value.toBool() ? 1.0 : 0.0;
    if (value.isTensor() && value.toTensor().numel() == 1) return value.toTensor().item<double>();
    return 0;  // not a number: counts as 0
}

// A model whose first forward takes this much processor time on one thread is
// costly: each of its forwards gets every core it may use. A cheap model's forwards
// run one thread each, side by side (ForwardThread). The first forward
// of a graph also profiles it (a cheap model's takes 100-300 ms).
constexpr double kCostlyFirstForwardMs = 1000.0;

// A model with this many weights or more is costly without a probe: a forward that
// reads 80 MB of weights does far more arithmetic than a cheap model's, and its
// one-thread probe would cost seconds.
constexpr int64_t kCostlyParameterCount = 20'000'000;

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

// What forward's declared return type tells: the kind of output, or that only the
// first real output can tell (Any, a tuple, a union, an optional).
enum class DeclaredOutput { scores, dictionary, text, undecided };

DeclaredOutput declaredOutput(const c10::FunctionSchema& schema) {
    if (schema.returns().size() != 1) return DeclaredOutput::undecided;
    const c10::TypePtr& type = schema.returns()[0].type();
    switch (type->kind()) {
        case c10::TypeKind::TensorType: return DeclaredOutput::scores;
        case c10::TypeKind::DictType: return DeclaredOutput::dictionary;
        case c10::TypeKind::StringType: return DeclaredOutput::text;
        case c10::TypeKind::AnyType:
        case c10::TypeKind::TupleType:
        case c10::TypeKind::UnionType:
        case c10::TypeKind::OptionalType: return DeclaredOutput::undecided;
        default: throw ModelRuntimeError("unsupported model output: " + type->annotation_str());
    }
}

// forward(self, x) with any further arguments defaulted: it is called with the
// feature tensor alone.
void checkForwardInputs(const c10::FunctionSchema& schema) {
    const auto& arguments = schema.arguments();
    size_t required = 0;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (!arguments[i].default_value()) ++required;
    }
    if (arguments.size() < 2 || required > 1) {
        throw ModelRuntimeError("forward must take one tensor, it takes " +
                                std::to_string(arguments.size() < 2 ? 0 : required) + " inputs");
    }
}

const char* const kScoresWithoutLabels = "model returns scores but has no labels.txt or config.json id2label";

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

class TorchModel final : public MLModel {
public:
    TorchModel(torch::jit::Module module, std::vector<std::string> labels, std::string modelFile)
        : module_(module),  // a Module is a shared handle: copied, not moved
          labels_(std::move(labels)),
          modelFile_(std::move(modelFile)) {}

    ModelOutput predict(const MLMultiArray& input) const override;
    const std::vector<std::string>& labels() const noexcept override { return labels_; }

    // Weights (parameters) of the module, counted on any thread before preparation.
    int64_t parameterCount() const;

    // The rest runs on the forward thread only.

    // Chooses threads, graph and precision from a few probe forwards.
    void prepare();
    // Forwards that may run side by side, each on one thread. Safe on any thread.
    bool sideBySide() const noexcept { return sideBySide_.load(std::memory_order_acquire); }
    // Intra-op threads of a forward run alone, or the team size of forwards side by side.
    int forwardThreads() const noexcept { return forwardThreads_; }
    // Intra-op threads of one of its forwards.
    int intraOpThreads() const noexcept { return sideBySide() ? 1 : forwardThreads_; }
    // Runs the forward of `pending` and sets its output or error and its queue time;
    // the caller has set this thread's intra-op thread count.
    void runForward(PendingForward& pending) const;
    // One forward of `input` whose result and errors are dropped: a thread's first.
    void warmUp(const at::Tensor& input) const noexcept;

private:
    c10::IValue forward(const at::Tensor& input) const;
    static c10::IValue forwardOn(torch::jit::Module& module, const at::Tensor& input);
    void prepareCheap(std::optional<torch::jit::Module> exact, const c10::IValue& exactA, const at::Tensor& probeA,
                      const at::Tensor& probeB);
    void tryReducedPrecision(const at::Tensor& probe);
    void prepareFloat32(const at::Tensor& probe);
    void freezeCostly();
    void reloadAsSaved();
    ModelOutput convert(const c10::IValue& output) const;

    // A Module is a handle to the shared object; forward does not change it.
    mutable torch::jit::Module module_;
    std::vector<std::string> labels_;
    std::string modelFile_;
    // Chosen by prepare() before any prediction; touched on the forward thread only.
    bool costly_ = false;
    int forwardThreads_ = 1;            // a costly model's intra-op threads; a cheap one's team
    bool reducedPrecision_ = false;     // weights and input in bfloat16 (a costly model)
    bool reducedConvolutions_ = false;  // convolutions in bfloat16 (a cheap model)
    // A cheap model, frozen: its forwards share no state. Set by preparation, which a
    // large model's predictions may be queued beside.
    std::atomic<bool> sideBySide_{false};
};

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

// The convolutions of a frozen graph (constant weights, top level) in bfloat16 and
// channels-last, the layout the processor's bfloat16 units read; the rectifiers and
// max pools between convolutions stay in that form, and every other use gets its
// value back in float32. What decides which frames are padding and the pooling before
// the first convolution stay float32, so the input's exact values are read as they are.
// Returns how many convolutions it rewrote.
size_t convolutionsInBFloat16(torch::jit::Module& frozen) {
    using torch::jit::Value;
    std::shared_ptr<torch::jit::Graph> graph = frozen.get_method("forward").graph();
    const auto passesThrough = [](const torch::jit::Node* node) {
        const c10::Symbol kind = node->kind();
        return kind == c10::aten::relu || kind == c10::aten::relu_ || kind == c10::aten::max_pool2d;
    };
    std::unordered_set<Value*> reduced;  // values held in bfloat16, channels-last
    std::vector<torch::jit::Node*> convolutions;
    for (torch::jit::Node* node : graph->nodes()) {
        if (node->kind() == c10::aten::conv2d) {
            const std::optional<ConstantConvolution> constant = constantConvolution(node);
            if (!constant) continue;
            const at::Tensor& weight = constant->weight;
            torch::jit::WithInsertPoint here(node);
            // Channels-last strides spelled out: a weight of one input channel made
            // contiguous keeps its strides, and its convolution would then write its
            // output channels-first, for the next one to copy.
            at::Tensor reducedWeight = at::empty(
                weight.sizes(), weight.options().dtype(at::kBFloat16).memory_format(at::MemoryFormat::ChannelsLast));
            reducedWeight.copy_(weight);
            node->replaceInput(1, graph->insertConstant(reducedWeight));
            if (constant->bias.defined())
                node->replaceInput(2, graph->insertConstant(constant->bias.to(at::kBFloat16)));
            if (!reduced.count(node->input(0))) {
                Value* cast = graph->insert(c10::aten::to, {node->input(0), static_cast<int64_t>(at::kBFloat16)});
                Value* layout =
                    graph->insert(c10::aten::contiguous, {cast},
                                  {torch::jit::NamedValue("memory_format", at::MemoryFormat::ChannelsLast)});
                node->replaceInput(0, layout);
            }
            reduced.insert(node->output());
            convolutions.push_back(node);
        } else if (passesThrough(node) && node->inputs().size() > 0 && reduced.count(node->input(0))) {
            reduced.insert(node->output());
        }
    }
    for (Value* value : reduced) {
        std::vector<torch::jit::Use> leaving;
        for (const torch::jit::Use& use : value->uses()) {
            const bool staysReduced =
                use.offset == 0 && (passesThrough(use.user) || std::find(convolutions.begin(), convolutions.end(),
                                                                         use.user) != convolutions.end());
            if (!staysReduced) leaving.push_back(use);
        }
        if (leaving.empty()) continue;
        torch::jit::WithInsertPoint after(value->node()->next());
        Value* back = graph->insert(c10::aten::to, {value, static_cast<int64_t>(at::kFloat)});
        for (const torch::jit::Use& use : leaving) use.user->replaceInput(use.offset, back);
    }
    return convolutions.size();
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

// Layer norms of a bfloat16 graph computed in float32: libtorch's bfloat16 layer
// norm is not vectorised (8 ms against 0.5 ms in float32 for one transformer layer's
// [1214, 768], conversions included), and float32 statistics are more exact too.
// Only layer norms with weight and bias tensors are rewritten; the result keeps
// the input's type.
void layerNormsInFloat32(torch::jit::Module& frozen) {
    static const std::string pattern = R"(
graph(%input, %shape, %weight, %bias, %eps, %cudnn):
  %out = aten::layer_norm(%input, %shape, %weight, %bias, %eps, %cudnn)
  return (%out))";
    static const std::string replacement = R"(
graph(%input, %shape, %weight, %bias, %eps, %cudnn):
  %float : int = prim::Constant[value=6]()
  %false : bool = prim::Constant[value=0]()
  %none : NoneType = prim::Constant()
  %input32 = aten::to(%input, %float, %false, %false, %none)
  %weight32 = aten::to(%weight, %float, %false, %false, %none)
  %bias32 = aten::to(%bias, %float, %false, %false, %none)
  %out32 = aten::layer_norm(%input32, %shape, %weight32, %bias32, %eps, %cudnn)
  %out = aten::type_as(%out32, %input)
  return (%out))";
    auto hasTensor = [](const torch::jit::Match& match,
                        const std::unordered_map<std::string, torch::jit::Value*>& patternValues, const char* name) {
        const torch::jit::Value* value = match.values_map.at(patternValues.at(name));
        return value->type()->kind() == c10::TypeKind::TensorType;
    };
    torch::jit::SubgraphRewriter rewriter;
    rewriter.RegisterRewritePattern(pattern, replacement);
    std::shared_ptr<torch::jit::Graph> graph = frozen.get_method("forward").graph();
    rewriter.runOnGraph(graph, [&](const torch::jit::Match& match,
                                   const std::unordered_map<std::string, torch::jit::Value*>& patternValues) {
        return hasTensor(match, patternValues, "weight") && hasTensor(match, patternValues, "bias");
    });
}

// A costly model as one graph with its weights as constants, its attention
// softmaxes fused (runtime/AttentionSoftmax.h) and, in bfloat16, its layer norms in
// float32. Throws, leaving the module as it was, when it cannot be frozen.
void TorchModel::freezeCostly() {
    torch::jit::Module frozen = torch::jit::freeze(module_);
    if (reducedPrecision_) layerNormsInFloat32(frozen);
    fuseAttentionSoftmax(frozen.get_method("forward").graph());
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

int64_t TorchModel::parameterCount() const {
    int64_t count = 0;
    for (const at::Tensor& parameter : module_.parameters()) count += parameter.numel();
    return count;
}

// A model frozen, its parts' common work merged, its 3×3 convolutions by Winograd's
// method (runtime/WinogradConvolution.h) and optimised for inference (operators swapped
// for inference kernels): a cheap model's forward runs in about half the time, and
// the shipped model's in 0.55 (AVX2) to 0.6 (AVX-512) of that again, exact float32
// within a few units in the last place, about as fast as bfloat16's direct
// convolutions where the processor has them. Empty when the model cannot be frozen.
std::optional<torch::jit::Module> optimisedForInference(const torch::jit::Module& loaded) {
    try {
        torch::jit::Module frozen = frozenAndMerged(loaded);
        winogradConvolutions(frozen.get_method("forward").graph(), RuntimeSettings::current().convolutionKernels);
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
    if (RuntimeSettings::current().reducedPrecision && hasDirectConvolutions(*exact)) {
        try {
            const c10::IValue exactB = forward(probeB);
            torch::jit::Module frozen = frozenAndMerged(loaded);
            winogradConvolutions(frozen.get_method("forward").graph(), RuntimeSettings::current().convolutionKernels);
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
            exact = optimisedForInference(module_);
            // Processor time of this thread, which does all the work at one thread:
            // a busy machine does not make a cheap model look costly. The first run of
            // a graph also profiles it.
            const double startMs = threadCpuMs();
            exactA = exact ? forwardOn(*exact, probeA) : forward(probeA);
            costly_ = threadCpuMs() - startMs >= kCostlyFirstForwardMs;
        }
        if (thread.stopping()) return;
        forwardThreads_ = RuntimeSettings::current().modelThreads;
        if (costly_) {
            thread.useThreads(forwardThreads_);
            if (RuntimeSettings::current().reducedPrecision) tryReducedPrecision(probeA);
            if (!reducedPrecision_ && !thread.stopping()) prepareFloat32(probeA);
        } else {
            prepareCheap(std::move(exact), exactA, probeA, probeB);
        }
    } catch (const std::exception&) {
        // A model whose forward fails on the probe answers each prediction with its error.
    }
}

c10::IValue TorchModel::forwardOn(torch::jit::Module& module, const at::Tensor& input) {
    c10::InferenceMode inferenceMode;
    return module.forward({input});
}

c10::IValue TorchModel::forward(const at::Tensor& input) const {
    return forwardOn(module_, reducedPrecision_ ? input.to(at::kBFloat16) : input);
}

void TorchModel::runForward(PendingForward& pending) const {
    pending.queuedMs = std::chrono::duration<double, std::milli>(WallClock::now() - pending.queuedAt).count();
    try {
        pending.output = forward(pending.input);
    } catch (const std::exception& error) {
        pending.errorText = shortMessage(error);
    } catch (...) {
        pending.errorText = "unknown error";
    }
}

void TorchModel::warmUp(const at::Tensor& input) const noexcept {
    try {
        forward(input);
    } catch (...) {
        // the thread's later forwards report their own errors
    }
}

void ForwardThread::predict(PendingForward& pending) {
    std::future<void> done = pending.done.get_future();
    pending.queuedAt = WallClock::now();
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            pending.errorText = "the model runtime has stopped";
            return;
        }
        queue_.push_back(Item{{}, &pending});
        if (pending.model->sideBySide()) growTeam(pending.model->forwardThreads());
    }
    ready_.notify_all();
    done.wait();
}

bool ForwardThread::mayTakeFirst(bool primary) const {
    if (stopping_ || queue_.empty() || alone_) return false;
    const PendingForward* first = queue_.front().prediction;
    if (first && first->model->sideBySide()) return running_ == 0 || first->model == sideBySideModel_;
    return primary && running_ == 0;
}

void ForwardThread::growTeam(int teamSize) {
    for (; helpers_ + 1 < teamSize; ++helpers_) {
        std::thread([this] { serve(false); }).detach();
    }
}

void ForwardThread::warmTeam(const TorchModel& model, const at::Tensor& input) {
    std::unique_lock lock(mutex_);
    growTeam(model.forwardThreads());
    warmModel_ = &model;
    warmInput_ = input;
    warmed_ = 0;
    ++warmRound_;
    ready_.notify_all();
    // Waits even when stopping: no helper may still be inside a forward once the
    // preparation has ended.
    idle_.wait(lock, [this] { return warmed_ == helpers_; });
    warmModel_ = nullptr;
    warmInput_ = at::Tensor();
}

void ForwardThread::serve(bool primary) {
    if (primary) useThreads(1);
    uint64_t warmRound = 0;  // a helper's last warm-up round
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            // Once stopped, nothing more starts: the process is exiting.
            ready_.wait(lock, [&] { return mayTakeFirst(primary) || (!primary && warmRound != warmRound_); });
            if (!primary && warmRound != warmRound_) {
                warmRound = warmRound_;
                const TorchModel* model = warmModel_;
                const at::Tensor input = warmInput_;
                lock.unlock();
                if (model != nullptr) model->warmUp(input);
                lock.lock();
                ++warmed_;
                idle_.notify_all();
                continue;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
            if (item.prediction && item.prediction->model->sideBySide()) {
                sideBySideModel_ = item.prediction->model;
                ++running_;
            } else {
                alone_ = true;
            }
        }
        if (item.job) {
            item.job();
        } else {
            const TorchModel& model = *item.prediction->model;
            if (primary) useThreads(model.intraOpThreads());
            model.runForward(*item.prediction);
            // A pending prediction may be gone as soon as its promise is set.
            item.prediction->done.set_value();
        }
        {
            std::lock_guard lock(mutex_);
            if (alone_) {
                alone_ = false;
            } else {
                --running_;
            }
        }
        // The next item may be one that waited for the running forwards to end.
        ready_.notify_all();
        idle_.notify_all();
    }
}

ModelOutput TorchModel::convert(const c10::IValue& output) const {
    ModelOutput result;
    if (output.isTensor()) {
        if (labels_.empty()) throw ModelRuntimeError(kScoresWithoutLabels);
        at::Tensor scores = output.toTensor();
        if (scores.dim() == 2 && scores.size(0) == 1) scores = scores[0];
        if (scores.dim() != 1) {
            throw ModelRuntimeError("unsupported model output: tensor of shape " +
                                    shapeText(output.toTensor().sizes()));
        }
        if (static_cast<size_t>(scores.size(0)) != labels_.size()) {
            throw ModelRuntimeError("model returned " + std::to_string(scores.size(0)) + " scores for " +
                                    std::to_string(labels_.size()) + " labels");
        }
        scores = scores.to(at::kDouble).contiguous();
        const double* values = scores.data_ptr<double>();
        std::vector<std::pair<ModelOutput::Key, double>> probs;
        probs.reserve(labels_.size());
        for (size_t i = 0; i < labels_.size(); ++i) probs.emplace_back(labels_[i], values[i]);
        result.classLabelProbs = std::move(probs);
    } else if (output.isGenericDict()) {
        std::vector<std::pair<ModelOutput::Key, double>> probs;
        for (const auto& entry : output.toGenericDict()) {
            const c10::IValue& key = entry.key();
            if (key.isString()) {
                probs.emplace_back(key.toStringRef(), numberOf(entry.value()));
            } else if (key.isInt()) {
                probs.emplace_back(key.toInt(), numberOf(entry.value()));
            }
            // Other key types name no class and are left out.
        }
        result.classLabelProbs = std::move(probs);
    } else if (output.isString()) {
        result.classLabel = output.toStringRef();
    } else {
        throw ModelRuntimeError("unsupported model output: " + output.tagKind());
    }
    return result;
}

ModelOutput TorchModel::predict(const MLMultiArray& input) const {
    PendingForward pending;
    pending.model = this;
    // The caller's array, read in place: it outlives this call, which waits for the forward.
    pending.input =
        at::from_blob(const_cast<float*>(input.data()), input.shape(), at::TensorOptions().dtype(at::kFloat));
    ForwardThread::instance().predict(pending);
    if (!pending.errorText.empty()) throw ModelRuntimeError("prediction failed: " + pending.errorText);
    try {
        ModelOutput output = convert(pending.output);
        output.queuedMs = pending.queuedMs;
        return output;
    } catch (const ModelRuntimeError&) {
        throw;
    } catch (const std::exception& error) {
        throw ModelRuntimeError("prediction failed: " + shortMessage(error));
    }
}

}  // namespace

void stopModelRuntime() noexcept {
    if (ForwardThread* thread = ForwardThread::existing().load()) thread->stop();
}

std::shared_ptr<const MLModel> MLModel::load(const std::string& directoryPath) {
    namespace fs = std::filesystem;
    setUpRuntimeOnce();
    const fs::path directory(directoryPath);
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) {
        throw ModelRuntimeError("cannot load model: " + directoryPath + ": not a model directory");
    }
    const fs::path modelFile = directory / "model.pt";
    if (!fs::is_regular_file(modelFile, ec)) {
        throw ModelRuntimeError("cannot load model: " + directoryPath + ": no model.pt");
    }

    ModelDescription description = readModelDirectory(directory, directoryPath);
    std::vector<std::string>& labels = description.labels;

    torch::jit::Module module;
    try {
        module = torch::jit::load(modelFile.string(), c10::Device(c10::kCPU));
        module.eval();
    } catch (const std::exception& error) {
        throw ModelRuntimeError("cannot load model: " + modelFile.string() + ": " + shortMessage(error));
    }
    // The output kind comes from forward's declared types, so a model is accepted or
    // refused without a forward, and a model whose forward fails loads and answers
    // each prediction with its error.
    try {
        const c10::FunctionSchema& schema = module.get_method("forward").function().getSchema();
        checkForwardInputs(schema);
        if (declaredOutput(schema) == DeclaredOutput::scores && labels.empty()) {
            throw ModelRuntimeError(kScoresWithoutLabels);
        }
        describeScores(module, description.kind);
    } catch (const std::exception& error) {
        throw ModelRuntimeError("cannot load model: " + modelFile.string() + ": " + shortMessage(error));
    }
    auto model = std::make_shared<TorchModel>(std::move(module), std::move(labels), modelFile.string());
    model->kind_ = std::move(description.kind);
    // Prepared on the forward thread before any prediction of it runs; a model
    // replaced before its turn comes is not prepared. A small model is prepared
    // before load returns (a few cheap forwards): its freezing rewrites graphs, which
    // must not run beside TorchScript being compiled or loaded on another thread. A
    // large one (seconds of forwards) is prepared after, and its predictions wait.
    auto prepared = std::make_shared<std::promise<void>>();
    std::future<void> done = prepared->get_future();
    const bool large = model->parameterCount() >= kCostlyParameterCount;
    ForwardThread::instance().post([weak = std::weak_ptr<TorchModel>(model), prepared] {
        if (const std::shared_ptr<TorchModel> loaded = weak.lock()) loaded->prepare();
        prepared->set_value();
    });
    if (!large) done.wait();  // returns too when the runtime has stopped and drops the job
    return model;
}

}  // namespace coreml
