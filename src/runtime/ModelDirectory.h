// What a model directory says besides model.pt: the labels of its outputs, read from
// labels.txt (line i names output i; CR of CRLF files dropped, trailing blank lines
// ignored) or, without labels.txt, from config.json's "id2label" object ({"0":
// "cello", "1": "flute", ...}, keys numbered 0..n-1 in any order). Labels key the
// probability map, so each must be unique. Failures throw ModelRuntimeError "cannot
// load model: ..." naming the file and what is wrong with it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace coreml {

// The labels of the model directory `directory` (named `directoryPath` in messages),
// in output order; empty when it names none.
std::vector<std::string> readModelLabels(const std::filesystem::path& directory, const std::string& directoryPath);

}  // namespace coreml
