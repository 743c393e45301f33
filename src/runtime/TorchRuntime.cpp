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

#include <ATen/Parallel.h>
#include <torch/csrc/jit/ir/subgraph_matcher.h>
#include <torch/csrc/jit/passes/subgraph_rewrite.h>
#include <torch/script.h>
#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "base/MLMultiArray.h"
#include "base/RuntimeSettings.h"
#include "features/FeatureRecipe.h"
#include "runtime/AttentionSoftmax.h"
#include "runtime/ModelRuntime.h"
#include "runtime/TorchAllocator.h"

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

// Once per process, before libtorch does any work: the caching allocator, and one
// inter-op thread (the inter-op count can only be set before any parallel work;
// our models do not use inter-op parallelism).
void setUpRuntimeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The kernel choice is read at libtorch's first kernel, which comes after this.
        RuntimeSettings::current().applyToProcess();
        TorchAllocator::installOnce();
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

// Every forward runs on this one long-lived thread, one at a time: the process's
// one model prediction at a time. libtorch's OpenMP keeps a team of helper threads
// for each thread that starts parallel work, so forwards made from the worker pool
// would leave a team behind on every worker, and the intra-op thread count (a
// setting of the calling thread) is set here alone. Jobs run in arrival order,
// except that predictions of a batchable model waiting behind the first one join
// its forward.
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

    // Starts no more jobs (predictions already waiting never run: the process is
    // exiting) and waits for the running one.
    void stop() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        idle_.wait(lock, [this] { return !busy_; });
    }

    // Queues a job (a model's preparation) to run on the forward thread; once the
    // runtime has stopped, drops it.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;  // the job is dropped
            queue_.push_back(Item{std::move(job), nullptr});
        }
        ready_.notify_one();
    }

    // Runs `pending` (alone or in a batch) and returns once its results are set.
    void predict(PendingForward& pending) {
        std::future<void> done = pending.done.get_future();
        pending.queuedAt = WallClock::now();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                pending.errorText = "the model runtime has stopped";
                return;
            }
            queue_.push_back(Item{{}, &pending});
        }
        ready_.notify_one();
        done.wait();
    }

    // True once stopped: a preparation stops at its next step.
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // Called on the forward thread only.
    void useThreads(int threads) {
        if (threads == threads_) return;
        at::set_num_threads(threads);
        if (SetBlasThreads setBlasThreads = openBlasThreadSetter()) setBlasThreads(threads);
        threads_ = threads;
    }

private:
    struct Item {
        std::function<void()> job;
        PendingForward* prediction;
    };

    ForwardThread() {
        std::thread([this] { loop(); }).detach();
    }

    void loop();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::deque<Item> queue_;
    bool busy_ = false;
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

// labels.txt: line i names output i; CR of CRLF files is dropped, trailing blank
// lines are ignored.
std::vector<std::string> readLabelsText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelRuntimeError("cannot read " + path.string());
    std::vector<std::string> labels;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        labels.push_back(line);
    }
    while (!labels.empty() && labels.back().empty()) labels.pop_back();
    return labels;
}

// config.json "id2label": {"0": "cello", "1": "flute", ...}, keys numbered
// 0..n-1 in any order. Absent "id2label" gives no labels.
std::vector<std::string> readConfigLabels(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelRuntimeError("cannot read " + path.string());
    nlohmann::json config;
    try {
        config = nlohmann::json::parse(in);
    } catch (const std::exception& error) {
        throw ModelRuntimeError(path.string() + ": " + firstLine(error.what()));
    }
    if (!config.is_object() || !config.contains("id2label")) return {};
    const nlohmann::json& id2label = config["id2label"];
    if (!id2label.is_object()) throw ModelRuntimeError(path.string() + ": id2label is not an object");
    std::vector<std::string> labels(id2label.size());
    std::vector<bool> seen(id2label.size(), false);
    for (const auto& [key, value] : id2label.items()) {
        size_t index = 0;
        size_t used = 0;
        try {
            index = std::stoul(key, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != key.size() || index >= labels.size() || seen[index] || !value.is_string()) {
            throw ModelRuntimeError(path.string() + ": id2label keys must be the numbers 0 to " +
                                    std::to_string(labels.size() - 1) + ", each with a label text");
        }
        labels[index] = value.get<std::string>();
        seen[index] = true;
    }
    return labels;
}

double numberOf(const c10::IValue& value) {
    if (value.isDouble()) return value.toDouble();
    if (value.isInt()) return static_cast<double>(value.toInt());
    if (value.isBool()) return value.toBool() ? 1.0 : 0.0;
    if (value.isTensor() && value.toTensor().numel() == 1) return value.toTensor().item<double>();
    return 0;  // not a number: counts as 0
}

// A model whose first forward takes this much processor time on one thread is
// costly: its forwards get every core it may use. A cheap model keeps a quarter of
// them (one on up to 7 CPUs), so the decoding and features of the classifications
// queued behind it run on the others, which beats splitting a few milliseconds of
// work across many threads. The first forward of a graph also profiles it (a cheap
// model's takes 100-300 ms).
constexpr double kCostlyFirstForwardMs = 1000.0;

// A model with this many weights or more is costly without a probe: a forward that
// reads 80 MB of weights does far more arithmetic than a cheap model's, and its
// one-thread probe would cost seconds.
constexpr int64_t kCostlyParameterCount = 20'000'000;

// Largest difference between a batched forward's rows and single forwards for a
// model to be batched: far below any difference a probability shows.
constexpr double kBatchTolerance = 1e-5;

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
// `variant`, so that a batch of two probes rows that differ.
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
    TorchModel(torch::jit::Module module, std::vector<std::string> labels, std::string modelFile, bool declaresScores)
        : module_(module),  // a Module is a shared handle: copied, not moved
          labels_(std::move(labels)),
          modelFile_(std::move(modelFile)),
          declaresScores_(declaresScores) {}

    ModelOutput predict(const MLMultiArray& input) const override;

    // Weights (parameters) of the module, counted on any thread before preparation.
    int64_t parameterCount() const;

    // The rest runs on the forward thread only.

    // Chooses threads, graph, precision and batching from a few probe forwards.
    void prepare();
    bool batchable() const noexcept { return batchable_; }
    // Runs every prediction of `batch` (all of this model), as one forward when
    // there are several, and sets their outputs or errors and times.
    void runForwards(const std::vector<PendingForward*>& batch) const;

private:
    c10::IValue forward(const at::Tensor& input) const;
    void optimiseForInference();
    void tryReducedPrecision(const at::Tensor& probe);
    void prepareFloat32(const at::Tensor& probe);
    void freezeCostly();
    void reloadAsSaved();
    bool batchesLikeSingles(const at::Tensor& probeA, const at::Tensor& probeB) const;
    ModelOutput convert(const c10::IValue& output) const;

    // A Module is a handle to the shared object; forward does not change it.
    mutable torch::jit::Module module_;
    std::vector<std::string> labels_;
    std::string modelFile_;
    bool declaresScores_;
    // Chosen by prepare() before any prediction; touched on the forward thread only.
    int forwardThreads_ = 1;
    bool reducedPrecision_ = false;
    bool batchable_ = false;
};

// A cheap model is frozen (weights become constants, batch norms fold into the
// convolutions before them) and its operators swapped for inference kernels: its
// forward runs in about half the time. A costly model is only frozen (below): its
// time goes to matrix products that the inference kernels do not speed up. A model
// that cannot be frozen runs as loaded.
void TorchModel::optimiseForInference() {
    try {
        torch::jit::Module frozen = torch::jit::freeze(module_);
        module_ = torch::jit::optimize_for_inference(frozen);
    } catch (const std::exception&) {
        // Keeps the loaded module, which has just run.
    }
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

// A batch of two must give the rows of two single forwards: a model that mixes
// its inputs (or ignores the batch size) answers one at a time.
bool TorchModel::batchesLikeSingles(const at::Tensor& probeA, const at::Tensor& probeB) const {
    const c10::IValue singleA = forward(probeA);
    const c10::IValue singleB = forward(probeB);
    const c10::IValue both = forward(at::cat({probeA, probeB}, 0));
    if (!singleA.isTensor() || !singleB.isTensor() || !both.isTensor()) return false;
    const at::Tensor& a = singleA.toTensor();
    const at::Tensor& b = singleB.toTensor();
    const at::Tensor& rows = both.toTensor();
    const auto labelCount = static_cast<int64_t>(labels_.size());
    if (a.dim() != 2 || a.size(0) != 1 || a.size(1) != labelCount || rows.dim() != 2 || rows.size(0) != 2 ||
        rows.size(1) != labelCount) {
        return false;
    }
    const at::Tensor singles = at::cat({a, b}, 0).to(at::kDouble);
    if (!at::isfinite(singles).all().item<bool>()) return false;
    return (rows.to(at::kDouble) - singles).abs().max().item<double>() <= kBatchTolerance;
}

int64_t TorchModel::parameterCount() const {
    int64_t count = 0;
    for (const at::Tensor& parameter : module_.parameters()) count += parameter.numel();
    return count;
}

void TorchModel::prepare() {
    ForwardThread& thread = ForwardThread::instance();
    try {
        const at::Tensor probeA = probeInput(0);
        bool costly = parameterCount() >= kCostlyParameterCount;
        if (!costly) {
            // Processor time of this thread, which does all the work at one thread:
            // a busy machine does not make a cheap model look costly.
            forwardThreads_ = 1;
            const double startMs = threadCpuMs();
            forward(probeA);
            costly = threadCpuMs() - startMs >= kCostlyFirstForwardMs;
        }
        if (thread.stopping()) return;
        if (costly) {
            forwardThreads_ = RuntimeSettings::current().modelThreads;
            if (RuntimeSettings::current().reducedPrecision) tryReducedPrecision(probeA);
            if (!reducedPrecision_ && !thread.stopping()) prepareFloat32(probeA);
        } else {
            forwardThreads_ = RuntimeSettings::current().cheapModelThreads;
            optimiseForInference();
            batchable_ = declaresScores_ && !thread.stopping() && batchesLikeSingles(probeA, probeInput(1));
        }
    } catch (const std::exception&) {
        // A model whose forward fails on the probe answers each prediction with its error.
    }
}

c10::IValue TorchModel::forward(const at::Tensor& input) const {
    c10::InferenceMode inferenceMode;
    ForwardThread::instance().useThreads(forwardThreads_);
    return module_.forward({reducedPrecision_ ? input.to(at::kBFloat16) : input});
}

void TorchModel::runForwards(const std::vector<PendingForward*>& batch) const {
    auto startOf = [](PendingForward& pending) {
        pending.queuedMs = std::chrono::duration<double, std::milli>(WallClock::now() - pending.queuedAt).count();
    };
    if (batch.size() > 1) {
        for (PendingForward* pending : batch) startOf(*pending);
        try {
            std::vector<at::Tensor> inputs;
            inputs.reserve(batch.size());
            for (const PendingForward* pending : batch) inputs.push_back(pending->input);
            const c10::IValue output = forward(at::cat(inputs, 0));
            const auto rowCount = static_cast<int64_t>(batch.size());
            if (output.isTensor() && output.toTensor().dim() == 2 && output.toTensor().size(0) == rowCount) {
                const at::Tensor& rows = output.toTensor();
                for (int64_t i = 0; i < rowCount; ++i) batch[static_cast<size_t>(i)]->output = rows.slice(0, i, i + 1);
                return;
            }
        } catch (const std::exception&) {
            // Below, each prediction gets its own answer or error.
        }
    }
    for (PendingForward* pending : batch) {
        startOf(*pending);
        try {
            pending->output = forward(pending->input);
        } catch (const std::exception& error) {
            pending->errorText = shortMessage(error);
        } catch (...) {
            pending->errorText = "unknown error";
        }
    }
}

void ForwardThread::loop() {
    useThreads(1);
    for (;;) {
        Item first;
        std::vector<PendingForward*> batch;
        {
            std::unique_lock lock(mutex_);
            // Once stopped, nothing more starts: the process is exiting.
            ready_.wait(lock, [this] { return !queue_.empty() && !stopping_; });
            first = std::move(queue_.front());
            queue_.pop_front();
            if (first.prediction) {
                batch.push_back(first.prediction);
                const TorchModel* model = first.prediction->model;
                if (model->batchable()) {
                    for (auto it = queue_.begin(); it != queue_.end() && batch.size() < MLModel::kMaxBatch;) {
                        if (it->prediction && it->prediction->model == model) {
                            batch.push_back(it->prediction);
                            it = queue_.erase(it);
                        } else {
                            ++it;
                        }
                    }
                }
            }
            busy_ = true;
        }
        if (first.job) {
            first.job();
        } else {
            batch.front()->model->runForwards(batch);
            // A pending prediction may be gone as soon as its promise is set.
            for (PendingForward* pending : batch) pending->done.set_value();
        }
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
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

    std::vector<std::string> labels;
    try {
        if (fs::exists(directory / "labels.txt", ec)) {
            labels = readLabelsText(directory / "labels.txt");
        } else if (fs::exists(directory / "config.json", ec)) {
            labels = readConfigLabels(directory / "config.json");
        }
    } catch (const ModelRuntimeError& error) {
        throw ModelRuntimeError("cannot load model: " + std::string(error.what()));
    }
    // Labels key the probability map, so each must be unique.
    for (size_t i = 0; i < labels.size(); ++i) {
        if (std::find(labels.begin(), labels.begin() + i, labels[i]) != labels.begin() + i) {
            throw ModelRuntimeError("cannot load model: " + directoryPath + ": label \"" + labels[i] +
                                    "\" is given twice");
        }
    }

    torch::jit::Module module;
    try {
        module = torch::jit::load(modelFile.string(), c10::Device(c10::kCPU));
        module.eval();
    } catch (const std::exception& error) {
        throw ModelRuntimeError("cannot load model: " + modelFile.string() + ": " + shortMessage(error));
    }
    bool declaresScores = false;
    // The output kind comes from forward's declared types: no trial forward, so
    // loading costs what reading the file costs, and a model whose forward fails
    // loads and answers each prediction with its error.
    try {
        const c10::FunctionSchema& schema = module.get_method("forward").function().getSchema();
        checkForwardInputs(schema);
        declaresScores = declaredOutput(schema) == DeclaredOutput::scores;
        if (declaresScores && labels.empty()) {
            throw ModelRuntimeError(kScoresWithoutLabels);
        }
    } catch (const std::exception& error) {
        throw ModelRuntimeError("cannot load model: " + modelFile.string() + ": " + shortMessage(error));
    }
    auto model = std::make_shared<TorchModel>(std::move(module), std::move(labels), modelFile.string(), declaresScores);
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
