/*
 * Writes small model directories for tests: TorchScript source is compiled into a module and saved
 * as model.pt, with labels beside it as labels.txt or config.json. The public writers go through
 * one helper and differ in the directory, the label format and whether the module carries a
 * weight. Those that return a path make a fresh directory first. Linking this code also registers
 * a hook that stops the model runtime after the last test.
 */
#include "support/TestModels.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>

#include <torch/script.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/MLMultiArray.h"
#include "runtime/ModelRuntime.h"
#include "support/AudioFiles.h"

namespace coreml::testing {
namespace {

// Before a test binary exits, the model runtime finishes what it is running (a
// model's preparation may still run when the last test ends).
class StopRuntimeAtEnd : public ::testing::Environment {
public:
    void TearDown() override { stopModelRuntime(); }
};
// Initialized before main, and so before the tests run. GoogleTest takes ownership of the
// environment and deletes it; the pointer exists only to make the registration happen.
[[maybe_unused]] const ::testing::Environment* const stopRuntimeAtEnd =
    ::testing::AddGlobalTestEnvironment(new StopRuntimeAtEnd);

// Saves the module first and the labels second, so source that fails to compile leaves a directory
// without label files. A weightCount of 0 adds no parameter.
void writeModel(const std::filesystem::path& directory, const std::string& torchScriptForward,
                const std::vector<std::string>& labels, bool asConfigJson, int64_t weightCount) {
    std::filesystem::create_directories(directory);
    try {
        torch::jit::Module module("TestModel");
        if (weightCount > 0) {
            const at::Tensor index = at::arange(weightCount, at::kLong);
            // Repeatable values that are never zero: they climb from 0.001 at index 0 to 0.097 at
            // index 96 and start again at index 97.
            module.register_parameter("weight", (index.remainder(97) + 1).to(at::kFloat) * 0.001, false);
        }
        // The TorchScript parser wants the definition to end with a newline.
        std::string source = torchScriptForward;
        if (source.empty() || source.back() != '\n') source += '\n';
        module.define(source);
        module.save((directory / "model.pt").string());
    } catch (const c10::Error& error) {
        // Rethrown as a standard exception, so callers need no torch type and the message comes
        // without a C++ backtrace.
        throw std::runtime_error(error.what_without_backtrace());
    }
    // No labels means no label file at all, which writeMultiLabelModelDir relies on to write its
    // own config.json.
    if (labels.empty()) return;
    if (asConfigJson) {
        nlohmann::json id2label = nlohmann::json::object();
        // JSON object keys are strings, so class index 0 becomes "0".
        for (size_t i = 0; i < labels.size(); ++i) id2label[std::to_string(i)] = labels[i];
        writeTextFile(directory / "config.json", nlohmann::json{{"id2label", id2label}}.dump());
    } else {
        std::string text;
        for (const std::string& label : labels) text += label + "\n";
        writeTextFile(directory / "labels.txt", text);
    }
}

}  // namespace

void writeModelDirAt(const std::filesystem::path& directory, const std::string& torchScriptForward,
                     const std::vector<std::string>& labels, bool asConfigJson) {
    writeModel(directory, torchScriptForward, labels, asConfigJson, 0);
}

std::string writeMultiLabelModelDir(const std::string& torchScriptForward, const std::vector<std::string>& labels,
                                    const std::string& thresholdJson) {
    const std::string directory = makeTempSubdir("model");
    writeModel(directory, torchScriptForward, {}, false, 0);
    nlohmann::json id2label = nlohmann::json::object();
    for (size_t i = 0; i < labels.size(); ++i) id2label[std::to_string(i)] = labels[i];
    nlohmann::json config = {{"id2label", id2label}, {"problem_type", "multi_label_classification"}};
    // Parsed rather than stored as text, so "0.5" ends up as a number and an object stays an
    // object. Malformed JSON throws here, after model.pt is written but before config.json.
    if (!thresholdJson.empty()) config["threshold"] = nlohmann::json::parse(thresholdJson);
    writeTextFile(std::filesystem::path(directory) / "config.json", config.dump());
    return directory;
}

std::string writeModelDirWithWeight(const std::string& torchScriptForward, const std::vector<std::string>& labels,
                                    int64_t weightCount) {
    const std::string directory = makeTempSubdir("model");
    // The weight goes in as a parameter named "weight", which the forward source can read as
    // self.weight.
    writeModel(directory, torchScriptForward, labels, false, weightCount);
    return directory;
}

std::string writeModelDir(const std::string& torchScriptForward, const std::vector<std::string>& labels,
                          bool asConfigJson) {
    const std::string directory = makeTempSubdir("model");
    writeModelDirAt(directory, torchScriptForward, labels, asConfigJson);
    return directory;
}

std::shared_ptr<MLMultiArray> filledArray(float value) {
    auto array = MLMultiArray::create(kInputShape);
    // count() is used as the number of floats, so each element is set whatever the shape.
    std::fill(array->data(), array->data() + array->count(), value);
    return array;
}

}  // namespace coreml::testing
