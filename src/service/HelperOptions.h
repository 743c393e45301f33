// The helper's own command-line options. Exactly "--help", "-h" and "--version" as the
// first argument are options; any other first argument names a model directory (one
// called like an option is still reachable as "./--help"). Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace coreml::TansywickCoreMLHelper {

// The release of the helper and of instrument-classify.
inline constexpr std::string_view versionNumber = "1.0.0";

enum class StartOption { serve, help, version };

// What the arguments ask for; `argv` holds `argc` entries, argv[0] the program.
StartOption startOption(int argc, const char* const* argv);

// The --help text: what the process is, its optional argument, a configure and a
// classify request with their responses, the error codes, where diagnostics go. Ends in LF.
std::string usageText();

// "coreml-helper <versionNumber>" and LF.
std::string versionText();

}  // namespace coreml::TansywickCoreMLHelper
