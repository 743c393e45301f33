#include "service/HelperOptions.h"

namespace coreml::TansywickCoreMLHelper {

StartOption startOption(int argc, const char* const* argv) {
    if (argc < 2 || argv[1] == nullptr) return StartOption::serve;
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h") return StartOption::help;
    if (first == "--version") return StartOption::version;
    return StartOption::serve;
}

std::string usageText() {
    return "Usage: coreml-helper [MODEL_DIR]\n"
           "       coreml-helper --help | -h | --version\n"
           "\n"
           "A long-running process that tells which instrument is heard in an audio file.\n"
           "It reads one JSON request per line on stdin and writes one JSON response per\n"
           "line on stdout, until stdin ends; then it exits with status 0.\n"
           "\n"
           "MODEL_DIR  optional model directory loaded at start-up (model.pt with\n"
           "           labels.txt or config.json); a \"configure\" request loads another.\n"
           "           A directory named like an option is reached as ./--help.\n"
           "\n"
           "Example request and response:\n"
           "  {\"id\":1,\"type\":\"classify\",\"filePath\":\"examples/piano-phrase.wav\"}\n"
           "  {\"id\":1,\"ok\":true,\"label\":\"keyboard\",\"confidence\":0.537,\"topProbs\":[...],"
           "\"durationMs\":41.2,\"warnings\":[]}\n"
           "\n"
           "Diagnostics go to stderr; stdout carries responses only.\n";
}

std::string versionText() { return "coreml-helper " + std::string(versionNumber) + "\n"; }

}  // namespace coreml::TansywickCoreMLHelper
