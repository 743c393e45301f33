// Model runtime on libtorch: the only core source that includes libtorch.
// MLMultiArray wraps a contiguous float32 tensor; MLModel is a TorchScript
// module plus its label list.
#include <dlfcn.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <ATen/Parallel.h>
#include <torch/script.h>
#include <nlohmann/json.hpp>

#include "base/CpuInfo.h"
#include "runtime/MLMultiArray.h"
#include "runtime/ModelRuntime.h"
#include "runtime/TorchAllocator.h"

namespace coreml {

struct MLMultiArray::Impl {
    at::Tensor tensor;
    std::vector<int64_t> shape;
};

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

// The most threads one forward may use: every CPU the process may run on, capped
// by OMP_NUM_THREADS when the host sets it.
int forwardThreadCap() {
    int cap = usableCpuCount();
    if (const char* text = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const long requested = std::strtol(text, &end, 10);
        if (end != text && requested >= 1) cap = std::min<long>(cap, requested);
    }
    return cap;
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
        TorchAllocator::installOnce();
        try {
            at::set_num_threads(1);
            at::set_num_interop_threads(1);
        } catch (const std::exception&) {
            // Already fixed by earlier parallel work; the default is harmless.
        }
    });
}

// Every forward runs on this one long-lived thread. libtorch's OpenMP keeps a team
// of helper threads for each thread that starts parallel work, so forwards made
// from the worker pool would leave a team behind on every worker. Forwards are
// serialised process-wide anyway, so one thread loses nothing, and the intra-op
// thread count (a setting of the calling thread) is set here alone.
class ForwardThread {
public:
    static ForwardThread& instance() {
        // Never destroyed: workers may still hand it work while the process exits.
        static ForwardThread* const thread = new ForwardThread;
        return *thread;
    }

    c10::IValue run(std::function<c10::IValue()> job) {
        std::packaged_task<c10::IValue()> task(std::move(job));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        ready_.notify_one();
        return result.get();
    }

    // Called on the forward thread only.
    void useThreads(int threads) {
        if (threads == threads_) return;
        at::set_num_threads(threads);
        if (SetBlasThreads setBlasThreads = openBlasThreadSetter()) setBlasThreads(threads);
        threads_ = threads;
    }

private:
    ForwardThread() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        useThreads(1);
        for (;;) {
            std::packaged_task<c10::IValue()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<c10::IValue()>> queue_;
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

// A model whose first forward takes this much processor time on one thread is costly: its
// forwards get every core it may use. A cheap model keeps one thread, so the
// decoding and features of the classifications queued behind it run on the other
// cores, which beats splitting a few milliseconds of work across threads. The
// first forward of a graph also profiles it (a cheap model's takes 100-300 ms).
constexpr double kCostlyFirstForwardMs = 1000.0;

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

class TorchModel final : public MLModel {
public:
    TorchModel(torch::jit::Module module, std::vector<std::string> labels)
        : module_(module), labels_(std::move(labels)) {}  // a Module is a shared handle: copied, not moved

    ModelOutput predict(const MLMultiArray& input) const override;

private:
    c10::IValue forward(const at::Tensor& input) const;
    void optimiseForInference() const;
    ModelOutput convert(const c10::IValue& output) const;

    // A Module is a handle to the shared object; forward does not change it.
    mutable torch::jit::Module module_;
    std::vector<std::string> labels_;
    // Threads of this model's forwards, chosen at its first prediction; touched
    // on the forward thread only.
    mutable int forwardThreads_ = 1;
    mutable bool threadsChosen_ = false;
};

// A cheap model is frozen (weights become constants, batch norms fold into the
// convolutions before them) and its operators swapped for inference kernels: its
// forward runs in about half the time. A costly model is left as loaded: freezing
// copies every weight, and its time goes to matrix products that freezing does not
// speed up. A model that cannot be frozen runs as loaded.
void TorchModel::optimiseForInference() const {
    try {
        torch::jit::Module frozen = torch::jit::freeze(module_);
        module_ = torch::jit::optimize_for_inference(frozen);
    } catch (const std::exception&) {
        // Keeps the loaded module, which has just run.
    }
}

// A forward's failure, as text taken on the forward thread.
class ForwardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

c10::IValue TorchModel::forward(const at::Tensor& input) const {
    // Only the error's text crosses threads, never the exception object: its shared
    // ownership lives inside libstdc++, where a thread checker cannot follow it.
    std::string errorText;
    c10::IValue output = ForwardThread::instance().run([this, &input, &errorText]() -> c10::IValue {
        try {
            c10::InferenceMode inferenceMode;
            if (!threadsChosen_) {
                // The thread count and the graph are chosen once, from an unseen
                // first forward on one thread, and never change: scores depend in
                // their last bits on both, and the same input should give the same
                // answer all the model's life.
                ForwardThread::instance().useThreads(1);
                // Processor time of this thread, which does all the work at one
                // thread: a busy machine does not make a cheap model look costly.
                const double startMs = threadCpuMs();
                module_.forward({input});
                const double tookMs = threadCpuMs() - startMs;
                if (tookMs >= kCostlyFirstForwardMs) {
                    forwardThreads_ = forwardThreadCap();
                } else {
                    optimiseForInference();
                }
                threadsChosen_ = true;
            }
            ForwardThread::instance().useThreads(forwardThreads_);
            c10::IValue result = module_.forward({input});
            return result;
        } catch (const std::exception& error) {
            errorText = shortMessage(error);
        } catch (...) {
            errorText = "unknown error";
        }
        return {};
    });
    if (!errorText.empty()) throw ForwardError(errorText);
    return output;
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
    try {
        return convert(forward(input.impl().tensor));
    } catch (const ModelRuntimeError&) {
        throw;
    } catch (const std::exception& error) {
        throw ModelRuntimeError("prediction failed: " + shortMessage(error));
    }
}

}  // namespace

std::shared_ptr<MLMultiArray> MLMultiArray::create(const std::vector<int64_t>& shape) {
    if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](int64_t n) { return n <= 0; })) {
        throw std::runtime_error("cannot create MLMultiArray: bad shape");
    }
    setUpRuntimeOnce();
    auto impl = std::make_unique<Impl>();
    try {
        impl->tensor = at::empty(shape, at::TensorOptions().dtype(at::kFloat));
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot create MLMultiArray: " + shortMessage(error));
    }
    impl->shape = shape;
    return std::shared_ptr<MLMultiArray>(new MLMultiArray(std::move(impl)));
}

MLMultiArray::MLMultiArray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MLMultiArray::~MLMultiArray() = default;
float* MLMultiArray::data() noexcept { return impl_->tensor.data_ptr<float>(); }
const float* MLMultiArray::data() const noexcept { return impl_->tensor.data_ptr<float>(); }
int64_t MLMultiArray::count() const noexcept { return impl_->tensor.numel(); }
const std::vector<int64_t>& MLMultiArray::shape() const noexcept { return impl_->shape; }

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
    // The output kind comes from forward's declared types: no trial forward, so
    // loading costs what reading the file costs, and a model whose forward fails
    // loads and answers each prediction with its error.
    try {
        const c10::FunctionSchema& schema = module.get_method("forward").function().getSchema();
        checkForwardInputs(schema);
        if (declaredOutput(schema) == DeclaredOutput::scores && labels.empty()) {
            throw ModelRuntimeError(kScoresWithoutLabels);
        }
    } catch (const std::exception& error) {
        throw ModelRuntimeError("cannot load model: " + modelFile.string() + ": " + shortMessage(error));
    }
    return std::make_shared<TorchModel>(std::move(module), std::move(labels));
}

}  // namespace coreml
