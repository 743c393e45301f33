// Messages of libtorch and of the TorchScript interpreter cut to the one line that
// names the failure, for the host's error texts.
#pragma once

#include <exception>
#include <string>

namespace coreml {

// The line of `text` that names the failure: its first, or for a TorchScript
// interpreter error (a fixed header, a script trace, then the failure) its last;
// trailing blanks dropped, "unknown error" when none is left.
std::string firstLine(const std::string& text);

// firstLine of the error's text, without libtorch's C++ backtrace.
std::string shortMessage(const std::exception& error);

}  // namespace coreml
