/*
 * Turns the label and configuration files of a model directory into a ModelDescription, and reads
 * from a loaded module's graph whether its scores are already probabilities. readModelDirectory
 * gets the labels first and checks that they are unique, because configKind then builds the
 * threshold map keyed by them. The parsing helpers throw ModelRuntimeError with the path and the
 * reason, and readModelDirectory puts the "cannot load model: " prefix on those. describeScores is
 * a separate, later step: it needs the loaded module as well as the kind found here, and completes
 * that kind.
 */
#include "runtime/ModelDirectory.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <string_view>

#include <torch/csrc/jit/passes/inliner.h>
#include <torch/script.h>
#include <nlohmann/json.hpp>

namespace coreml {
namespace {

constexpr std::string_view kMultiLabel = "multi_label_classification";
constexpr std::string_view kSingleLabel = "single_label_classification";

// labels.txt: line i names output i; CR of CRLF files is dropped, trailing blank
// lines are ignored.
std::vector<std::string> readLabelsText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelRuntimeError("cannot read " + path.string());
    std::vector<std::string> labels;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A blank line between labels is kept as an empty label, so that later lines keep their
        // output index: the lines "a", "", "b", "" give three labels, with "b" still naming output
        // 2.
        labels.push_back(line);
    }
    while (!labels.empty() && labels.back().empty()) labels.pop_back();
    return labels;
}

nlohmann::json readConfig(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelRuntimeError("cannot read " + path.string());
    try {
        // Parse errors are rethrown as ModelRuntimeError because that is the only type
        // readModelDirectory catches and prefixes.
        return nlohmann::json::parse(in);
    } catch (const std::exception& error) {
        // nlohmann's messages are one line.
        throw ModelRuntimeError(path.string() + ": " + error.what());
    }
}

// config.json "id2label": {"0": "cello", "1": "flute", ...}, keys numbered
// 0..n-1 in any order. Absent "id2label" gives no labels.
std::vector<std::string> configLabels(const nlohmann::json& config, const std::filesystem::path& path) {
    if (!config.is_object() || !config.contains("id2label")) return {};
    const nlohmann::json& id2label = config["id2label"];
    if (!id2label.is_object()) throw ModelRuntimeError(path.string() + ": id2label is not an object");
    // Sized by the number of entries, so n entries with distinct indexes below n fill every slot
    // and no gap needs a check of its own. With keys "0" and "2" the size is 2, and index 2 is
    // refused.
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
        // stoul stops at the first character that is no digit, so "1x" gives used 1 against a key
        // length of 2 and is refused. The seen flags catch different spellings of one number, such
        // as "1" and "01". The size() - 1 in the message cannot wrap, since an empty object never
        // enters the loop.
        if (used != key.size() || index >= labels.size() || seen[index] || !value.is_string()) {
            throw ModelRuntimeError(path.string() + ": id2label keys must be the numbers 0 to " +
                                    std::to_string(labels.size() - 1) + ", each with a label text");
        }
        labels[index] = value.get<std::string>();
        seen[index] = true;
    }
    return labels;
}

bool isProbability(const nlohmann::json& value) {
    // JSON true and false are not numbers to nlohmann, so they are refused here and not read as 1
    // and 0.
    if (!value.is_number()) return false;
    const double number = value.get<double>();
    return number >= 0 && number <= 1;
}

// The threshold of `label`, from one entry of a list or object.
double labelThreshold(const nlohmann::json& value, const std::string& label, const std::filesystem::path& path) {
    if (!isProbability(value)) {
        throw ModelRuntimeError(path.string() + ": threshold of \"" + label + "\" must be a number from 0 to 1");
    }
    return value.get<double>();
}

// config.json's "problem_type" and "threshold" (ModelDirectory.h).
ModelKind configKind(const nlohmann::json& config, const std::vector<std::string>& labels,
                     const std::filesystem::path& path) {
    ModelKind kind;
    if (!config.is_object()) return kind;
    if (config.contains("problem_type")) {
        const nlohmann::json& problemType = config["problem_type"];
        if (!problemType.is_string() || (problemType != kMultiLabel && problemType != kSingleLabel)) {
            throw ModelRuntimeError(path.string() + ": problem_type must be \"" + std::string(kSingleLabel) +
                                    "\" or \"" + std::string(kMultiLabel) + "\"");
        }
        kind.multiLabel = problemType == kMultiLabel;
    }
    // Tested before the one-of-N return below, so that a threshold in a one-of-N config is refused
    // and not silently ignored. Only the key's presence counts: a null value is a threshold too.
    const bool hasThreshold = config.contains("threshold");
    if (hasThreshold && !kind.multiLabel) {
        throw ModelRuntimeError(path.string() + ": threshold needs \"problem_type\": \"" + std::string(kMultiLabel) +
                                "\"");
    }
    if (!kind.multiLabel) return kind;
    // Filling in every label first serves the object form below twice: labels it leaves out keep
    // the default, and a name missing from the map is known to be no label.
    for (const std::string& label : labels) kind.thresholds[label] = kDefaultPresenceThreshold;
    if (!hasThreshold) return kind;

    const nlohmann::json& threshold = config["threshold"];
    if (threshold.is_number()) {
        if (!isProbability(threshold)) throw ModelRuntimeError(path.string() + ": threshold must be from 0 to 1");
        for (auto& [label, value] : kind.thresholds) value = threshold.get<double>();
    } else if (threshold.is_array()) {
        // Must come before the loop, which indexes the list by label position without a bounds
        // check of its own.
        if (threshold.size() != labels.size()) {
            throw ModelRuntimeError(path.string() + ": threshold lists " + std::to_string(threshold.size()) +
                                    " values for " + std::to_string(labels.size()) + " labels");
        }
        for (size_t i = 0; i < labels.size(); ++i) {
            kind.thresholds[labels[i]] = labelThreshold(threshold[i], labels[i], path);
        }
    } else if (threshold.is_object()) {
        for (const auto& [label, value] : threshold.items()) {
            // find, not operator[], which would add an unknown name to the map as a new label.
            const auto entry = kind.thresholds.find(label);
            if (entry == kind.thresholds.end()) {
                throw ModelRuntimeError(path.string() + ": threshold names \"" + label + "\", which is no label");
            }
            entry->second = labelThreshold(value, label, path);
        }
    } else {
        throw ModelRuntimeError(path.string() +
                                ": threshold must be a number, a list of numbers in label order or an object of "
                                "numbers by label");
    }
    return kind;
}

// Operators that pass their first input's values on without changing them: shape,
// indexing, copies and casts between float types.
bool keepsValues(std::string_view op) {
    // returnsSigmoid follows only input 0 of these operators, so an operator belongs here only if
    // its values come from that input. type_as, for example, takes a second tensor that gives just
    // the target type.
    static constexpr std::array<std::string_view, 14> kKeeping = {
        "aten::squeeze", "aten::unsqueeze", "aten::view",       "aten::reshape", "aten::flatten",
        "aten::select",  "aten::slice",     "aten::contiguous", "aten::clone",   "aten::detach",
        "aten::to",      "aten::type_as",   "aten::float",      "aten::double"};
    return std::find(kKeeping.begin(), kKeeping.end(), op) != kKeeping.end();
}

// Whether forward's (single) output comes out of a sigmoid, seen through the
// operators that keep its values. Submodules' methods are inlined first.
bool returnsSigmoid(const torch::jit::Module& module) {
    // Works on a copy, because inlining rewrites the graph and the model's own must stay as
    // loaded.
    std::shared_ptr<torch::jit::Graph> graph = module.get_method("forward").graph()->copy();
    torch::jit::Inline(*graph);
    if (graph->outputs().size() != 1) return false;
    const torch::jit::Value* value = graph->outputs()[0];
    // Walks from the output back towards the inputs. For squeeze(sigmoid(x)) it steps over
    // squeeze, meets sigmoid and returns true; for sigmoid(x) * 2 it stops at the multiplication
    // and returns false. The walk ends because a graph has no cycles and a graph input's node is
    // not in the list.
    while (true) {
        const torch::jit::Node* node = value->node();
        const std::string_view op = node->kind().toQualString();
        if (op == "aten::sigmoid" || op == "aten::special_expit") return true;
        if (!keepsValues(op) || node->inputs().empty()) return false;
        value = node->inputs()[0];
    }
}

}  // namespace

ModelDescription readModelDirectory(const std::filesystem::path& directory, const std::string& directoryPath) {
    namespace fs = std::filesystem;
    // With an error code, exists does not throw: a path whose status cannot be read counts as
    // absent.
    std::error_code ec;
    ModelDescription description;
    const fs::path configPath = directory / "config.json";
    std::optional<nlohmann::json> config;
    try {
        if (fs::exists(configPath, ec)) config = readConfig(configPath);
        // The file's presence decides, not its content: an empty labels.txt gives no labels and
        // id2label is not consulted.
        if (fs::exists(directory / "labels.txt", ec)) {
            description.labels = readLabelsText(directory / "labels.txt");
        } else if (config) {
            description.labels = configLabels(*config, configPath);
        }
    } catch (const ModelRuntimeError& error) {
        throw ModelRuntimeError("cannot load model: " + std::string(error.what()));
    }
    // Labels key the probability map, so each must be unique.
    const std::vector<std::string>& labels = description.labels;
    for (size_t i = 0; i < labels.size(); ++i) {
        // Searches only the labels before i; a result other than the end of that range is an
        // earlier equal label. For "a", "b", "a" the search at i = 2 finds position 0.
        if (std::find(labels.begin(), labels.begin() + i, labels[i]) != labels.begin() + i) {
            throw ModelRuntimeError("cannot load model: " + directoryPath + ": label \"" + labels[i] +
                                    "\" is given twice");
        }
    }
    // Without config.json the kind keeps its defaults: one-of-N, with no thresholds.
    if (config) {
        try {
            description.kind = configKind(*config, labels, configPath);
        } catch (const ModelRuntimeError& error) {
            throw ModelRuntimeError("cannot load model: " + std::string(error.what()));
        }
    }
    return description;
}

void describeScores(const torch::jit::Module& module, ModelKind& kind) {
    if (!kind.multiLabel) return;
    const c10::FunctionSchema& schema = module.get_method("forward").function().getSchema();
    // Tests the declared type, so no forward is run. An output declared as Any is refused too,
    // even if it would be a tensor at run time.
    if (schema.returns().size() != 1 || schema.returns()[0].type()->kind() != c10::TypeKind::TensorType) {
        throw ModelRuntimeError("a multi-label model must return a score tensor");
    }
    kind.scoresAreProbabilities = returnsSigmoid(module);
}

}  // namespace coreml
