// The wire records: HelperRequest (one decoded request line) and HelperResponse
// (one answer line), with the decoder and encoder of their JSON text.
//
// Decoding is strict: the line must hold one JSON object whose "id" is a number
// with a whole value in the signed 64-bit range (7.0 counts as 7) and whose "type"
// is a string; "filePath" and "modelPath" are strings, null or absent; other keys
// are ignored. Any other line throws DecodingError with a readable description.
// Nesting depth and line length are unbounded (the parser keeps no recursion).
//
// Encoding writes compact JSON with the present fields only, "/" as "\/", text
// outside ASCII as raw UTF-8 (ill-formed bytes become U+FFFD), and doubles in the
// shortest form that reads back to the same value. NaN or an infinity throws
// EncodingError. All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonWriter.h"
#include "engine/CoreMLClassifier.h"

namespace coreml {

struct HelperRequest {
    int64_t id = 0;
    std::string type;
    std::optional<std::string> filePath;
    std::optional<std::string> modelPath;
};

// Absent optionals are left out of the written object; "id" and "ok" always appear.
struct HelperResponse {
    int64_t id = 0;
    bool ok = false;
    std::optional<std::string> label{};
    std::optional<double> confidence{};
    std::optional<std::vector<TopProbability>> topProbs{};
    std::optional<double> durationMs{};
    std::optional<std::vector<std::string>> warnings{};
    std::optional<std::string> error{};
    std::optional<std::string> message{};
};

class DecodingError : public std::runtime_error {
public:
    explicit DecodingError(const std::string& description, std::optional<int64_t> requestId = std::nullopt)
        : std::runtime_error(description), requestId_(requestId) {}

    // What extractRequestId gives for the same line, found by the same parse:
    // set when the line is a JSON object with a usable "id" that failed a later rule.
    std::optional<int64_t> requestId() const noexcept { return requestId_; }

private:
    std::optional<int64_t> requestId_;
};

using EncodingError = JsonEncodingError;

// `line` is one request line without its terminator, valid UTF-8.
HelperRequest decodeRequest(std::string_view line);

// The "id" member of a JSON object text when it is a whole number in the signed
// 64-bit range; nullopt for anything else (not JSON, not an object, no usable id).
std::optional<int64_t> extractRequestId(std::string_view line);

// Compact JSON object without the trailing LF.
std::string encodeResponse(const HelperResponse& response);

}  // namespace coreml
