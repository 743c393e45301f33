// What a caught error reports to whoever answers for it: the host's error code and
// the message, the same for the helper's responses and the command-line classifier.
#pragma once

#include <exception>
#include <string>

namespace coreml {

struct ErrorReport {
    std::string code;     // "model-missing", "file-missing", "invalid-request" or "helper-error"
    std::string message;  // whole, even past a NUL byte that a path or type may carry
};

// A HelperError keeps its code and message; any other std::exception is
// "helper-error" with its what(); anything else "helper-error", "unknown error".
ErrorReport reportError(std::exception_ptr error) noexcept;

}  // namespace coreml
