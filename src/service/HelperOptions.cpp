/*
 * Decides from the first command-line argument whether the helper serves, shows its help or shows
 * its version, and builds the texts for the last two. Nothing here prints or exits; the caller
 * gets an enum value or a string and acts on it.
 */
#include "service/HelperOptions.h"

namespace coreml::TansywickCoreMLHelper {

StartOption startOption(int argc, const char* const* argv) {
    // The null test has to come before the string_view below, which reads characters up to the
    // terminator.
    if (argc < 2 || argv[1] == nullptr) return StartOption::serve;
    // Viewed as a string_view, the argument is compared by its characters; == on plain pointers
    // would compare addresses.
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h") return StartOption::help;
    if (first == "--version") return StartOption::version;
    // A mistyped option such as "--hlep" also ends here, as does "models --help", since later
    // arguments are not looked at.
    return StartOption::serve;
}

std::string usageText() {
    // Adjacent literals join into one string, so each line needs its own \n. The codes and sample
    // lines are plain text, to be kept in step with the protocol by hand.
    return "Usage: coreml-helper [MODEL_DIR]\n"
           "  or:  coreml-helper --help | -h | --version\n"
           "\n"
           "A long-running process that tells which instrument is heard in an audio file.\n"
           "It reads one JSON request per line on stdin and writes one JSON response per\n"
           "line on stdout, until stdin ends; then it exits with status 0.\n"
           "\n"
           "Arguments:\n"
           "  MODEL_DIR        optional model directory loaded at start-up (model.pt with\n"
           "                   labels.txt or config.json); a configure request loads\n"
           "                   another. A directory named like an option is reached as\n"
           "                   ./--help.\n"
           "  -h, --help       show this text\n"
           "      --version    show the version\n"
           "\n"
           "Requests and their responses, one line each, the id copied back:\n"
           "\n"
           "  {\"id\":1,\"type\":\"configure\",\"modelPath\":\"models/instrument-family\"}\n"
           "\n"
           "  {\"id\":1,\"ok\":true,\"warnings\":[]}\n"
           "\n"
           "  {\"id\":2,\"type\":\"classify\",\"filePath\":\"examples/piano-phrase.wav\"}\n"
           "\n"
           "  {\"id\":2,\"ok\":true,\"label\":\"keyboard\",\"confidence\":0.658,\"topProbs\":[...],"
           "\"durationMs\":41.2,\"warnings\":[]}\n"
           "\n"
           "A failure answers {\"id\":...,\"ok\":false,\"error\":CODE,\"message\":TEXT}; CODE is\n"
           "  model-missing    no model is configured, or the model directory is missing\n"
           "  file-missing     the audio file does not exist\n"
           "  invalid-request  no modelPath/filePath, an unknown type, or audio content\n"
           "                   the classifier cannot use\n"
           "  helper-error     the file is not audio, is damaged, or the model failed\n"
           "  malformed-json   the line is not a request (id -1 when none can be read)\n"
           "\n"
           "Diagnostics go to stderr; stdout carries responses only.\n";
}

// A literal and a string_view cannot be joined with +, hence the explicit std::string.
std::string versionText() { return "coreml-helper " + std::string(versionNumber) + "\n"; }

}  // namespace coreml::TansywickCoreMLHelper
