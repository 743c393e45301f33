// Model runtime on libtorch: its process-wide start, loading a model directory
// (MLModel::load), which hands the model to the forward thread for its preparation,
// and stopping the runtime.
#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include <ATen/Parallel.h>
#include <torch/script.h>

#include "runtime/ForwardThread.h"
#include "runtime/ModelDirectory.h"
#include "runtime/ModelPreparation.h"
#include "runtime/ModelRuntime.h"
#include "runtime/TorchAllocator.h"
#include "runtime/TorchMessages.h"
#include "runtime/TorchModel.h"

namespace coreml {

namespace {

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

}  // namespace

RuntimeOptions RuntimeOptions::fromSettings(const RuntimeSettings& settings) {
    RuntimeOptions options;
    options.modelThreads = settings.modelThreads;
    options.reducedPrecision = settings.reducedPrecision;
    options.int8Linear = settings.int8Linear;
    options.convolutionKernels = settings.convolutionKernels;
    options.tensorCacheBytes = settings.tensorCacheBytes;
    return options;
}

void startModelRuntime(const RuntimeOptions& options) {
    static std::once_flag once;
    std::call_once(once, [&options] {
        if (options.tensorCacheBytes > 0) TorchAllocator::installOnce(options.tensorCacheBytes);
        try {
            at::set_num_threads(1);
            at::set_num_interop_threads(1);
        } catch (const std::exception&) {
            // Already fixed by earlier parallel work; the default is harmless.
        }
    });
}

void stopModelRuntime() noexcept {
    if (ForwardThread* thread = ForwardThread::existing().load()) thread->stop();
}

std::shared_ptr<const MLModel> MLModel::load(const std::string& directoryPath, const RuntimeOptions& options) {
    namespace fs = std::filesystem;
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
    auto model = std::make_shared<TorchModel>(std::move(module), std::move(labels), modelFile.string(), options);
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
