/*
 * Hands out numbered directories below a single `TempDir` and writes text files. The root is
 * created on first use, and removing it takes the subdirectories with it.
 */
#include "support/TempFiles.h"

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "support/AudioFiles.h"

namespace coreml::testing {
namespace {

const std::filesystem::path& processTempRoot() {
    // Initialization of a local static runs once, even when several threads arrive together.
    static const TempDir root;  // removed at exit
    return root.path();
}

}  // namespace

std::string makeTempSubdir(const std::string& prefix) {
    static std::atomic<int> counter{0};
    // The atomic counter keeps names apart even for equal prefixes: "model-0", then "model-1".
    const std::filesystem::path directory = processTempRoot() / (prefix + "-" + std::to_string(counter++));
    std::filesystem::create_directories(directory);
    return directory.string();
}

void writeTextFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace coreml::testing
