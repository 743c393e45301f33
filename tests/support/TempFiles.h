// Files for tests under one per-process temporary directory, removed at exit.
// Safe to call from several threads.
#pragma once

#include <filesystem>
#include <string>

namespace coreml::testing {

// A fresh empty directory under the per-process temporary directory.
std::string makeTempSubdir(const std::string& prefix = "dir");

// Writes `contents` to `path` as is (binary).
void writeTextFile(const std::filesystem::path& path, const std::string& contents);

}  // namespace coreml::testing
