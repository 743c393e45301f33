#include "runtime/ModelDirectory.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "runtime/ModelRuntime.h"

namespace coreml {
namespace {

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
        // nlohmann's messages are one line.
        throw ModelRuntimeError(path.string() + ": " + error.what());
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

}  // namespace

std::vector<std::string> readModelLabels(const std::filesystem::path& directory, const std::string& directoryPath) {
    namespace fs = std::filesystem;
    std::error_code ec;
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
    return labels;
}

}  // namespace coreml
