// Which model answered: the model folder as the user named it and a short hash of
// what makes its answers (model.pt and its labels, labels.txt or config.json), so
// that results of two models are never taken for one another. Reads the files;
// callable from any thread.
#pragma once

#include <string>

namespace instrument_classify {

struct ModelIdentity {
    std::string folder;  // as given (--model DIR or the default)
    std::string hash;    // 12 lower-case hex digits of FNV-1a (64 bits) over the files
};

// Throws std::runtime_error "cannot read model folder DIR: REASON" when a file of the
// folder exists but cannot be read; absent files are hashed as absent.
ModelIdentity identifyModel(const std::string& modelDir);

// "DIR (hash HASH)", for messages.
std::string describeModel(const ModelIdentity& model);

}  // namespace instrument_classify
