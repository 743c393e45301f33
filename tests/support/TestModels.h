// Test helpers: temporary directories and tiny TorchScript model directories.
#pragma once

#include <string>
#include <vector>

namespace coreml::test {

// A fresh empty directory under the system temp dir; removed at process exit.
std::string makeTempDir(const std::string& prefix = "coreml-test");

// Writes a model directory whose model.pt is a TorchScript module with the given
// `forward` definition (full "def forward(self, x): ..." text). Labels go to
// labels.txt, or to config.json "id2label" when asConfigJson. Returns the path.
std::string writeModelDir(const std::string& torchScriptForward,
                          const std::vector<std::string>& labels = {},
                          bool asConfigJson = false);

}  // namespace coreml::test
