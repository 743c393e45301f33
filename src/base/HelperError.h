// HelperError: the system's own failure, one of three cases, each carrying the
// message that reaches the host unchanged. Errors of libraries (decoder, model
// runtime) travel as other std::exception types and are answered "helper-error".
#pragma once

#include <stdexcept>
#include <string>

namespace coreml {

class HelperError : public std::runtime_error {
public:
    enum class Case { modelMissing, fileMissing, invalidRequest };

    HelperError(Case errorCase, const std::string& message)
        : std::runtime_error(message), errorCase_(errorCase), message_(message) {}

    static HelperError modelMissing(const std::string& message) { return {Case::modelMissing, message}; }
    static HelperError fileMissing(const std::string& message) { return {Case::fileMissing, message}; }
    static HelperError invalidRequest(const std::string& message) { return {Case::invalidRequest, message}; }

    Case errorCase() const noexcept { return errorCase_; }

    // Wire code: "model-missing", "file-missing" or "invalid-request".
    const char* code() const noexcept {
        switch (errorCase_) {
            case Case::modelMissing: return "model-missing";
            case Case::fileMissing: return "file-missing";
            case Case::invalidRequest: return "invalid-request";
        }
        return "invalid-request";
    }

    // The message, unchanged (what a response's "message" carries). Kept apart from
    // what(), which ends at the first NUL that a decoded "type" or path may carry.
    const std::string& errorDescription() const noexcept { return message_; }

private:
    Case errorCase_;
    std::string message_;
};

}  // namespace coreml
