#include "service/Protocol.h"

#include <charconv>
#include <cstddef>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/JsonWriter.h"

namespace coreml {

namespace {

using Json = nlohmann::json;

// The wire's text: "/" written as "\\/", numbers in their shortest form, and no
// NaN or infinity, which JSON cannot hold.
constexpr JsonStyle kWireStyle{.escapeSlash = true, .numbers = JsonStyle::NumberLayout::shortest};

// Whole value of a JSON number text when it lies in the signed 64-bit range.
// Decided on the decimal digits rather than on a double, so that 2^63 or
// 9007199254740993.0 are judged by their exact value.
std::optional<int64_t> wholeInt64FromNumberText(std::string_view text) {
    // The number is held as a digit string times a power of ten. For "12.50e1" the digits are
    // "1250" with exponent -2 from the fraction, then -1 after the written exponent; dropping the
    // trailing zero gives "125" with exponent 0, so the result is 125.
    size_t pos = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++pos;
    std::string digits;
    int64_t exponent = 0;
    bool inFraction = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
            if (inFraction) --exponent;
        } else if (c == '.') {
            inFraction = true;
        } else if (c == 'e' || c == 'E') {
            ++pos;
            break;
        } else {
            return std::nullopt;
        }
    }
    if (pos < text.size()) {
        bool exponentNegative = false;
        if (text[pos] == '+' || text[pos] == '-') {
            exponentNegative = text[pos] == '-';
            ++pos;
        }
        int64_t written = 0;
        for (; pos < text.size(); ++pos) {
            const char c = text[pos];
            if (c < '0' || c > '9') return std::nullopt;
            // Saturate: any exponent beyond this decides the answer already.
            if (written < 1'000'000'000) written = written * 10 + (c - '0');
        }
        exponent += exponentNegative ? -written : written;
    }
    const size_t firstNonZero = digits.find_first_not_of('0');
    // Zero is settled here whatever its exponent or sign, so "0e999" and "-0.0" both give 0. It
    // also guarantees a nonzero digit for the loop below, which would otherwise run the string
    // empty.
    if (firstNonZero == std::string::npos) {
        return 0;
    }
    digits.erase(0, firstNonZero);
    // Trailing zeros move into the exponent so that its sign alone tells whether a fraction is
    // left: "1.0" becomes "1" with exponent 0, while "1.5" stays "15" with exponent -1.
    while (digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (exponent < 0) {
        return std::nullopt;  // a fractional part remains
    }
    // Both limits have 19 digits, so anything longer is out of range. The test must precede the
    // append below: for "1e999999999" that would otherwise write nearly a billion zeros.
    if (static_cast<int64_t>(digits.size()) + exponent > 19) {
        return std::nullopt;
    }
    digits.append(static_cast<size_t>(exponent), '0');
    // Without leading zeros, digit strings of equal length sort like the numbers they spell, so a
    // text comparison is enough. The negative side reaches one further: -9223372036854775808
    // passes, 9223372036854775808 does not.
    const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
    if (digits.size() == limit.size() && digits > limit) {
        return std::nullopt;
    }
    uint64_t magnitude = 0;
    // The magnitude is at most 2^63 by now, which fits uint64_t, so the conversion cannot overflow
    // and its result code is not needed.
    std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (negative) {
        return static_cast<int64_t>(0 - magnitude);  // two's complement wrap gives INT64_MIN exactly
    }
    return static_cast<int64_t>(magnitude);
}

// The first-level members that a request may carry, as the parser met them.
struct MemberValue {
    // absent and null stay apart because "id" and "type" report them with different messages,
    // while the path members treat both as not given. other covers booleans, arrays, objects and
    // binary values.
    enum class Kind { absent, null, string, number, other };
    Kind kind = Kind::absent;
    std::string text;
    std::optional<int64_t> wholeNumber;
};

// Streams the parse events and keeps only the four request members of a top-level
// object. nlohmann's event parser keeps its nesting on a heap stack, so no input
// depth can exhaust the thread's stack, and nothing else of the document is stored.
class RequestScanner final : public nlohmann::json_sax<Json> {
public:
    // Stays false for a top-level array or scalar, which is valid JSON but no request.
    bool topLevelIsObject = false;
    MemberValue id, type, filePath, modelPath;
    std::string parseErrorDescription;

    bool null() override { return value({MemberValue::Kind::null, {}, {}}); }
    bool boolean(bool) override { return value({MemberValue::Kind::other, {}, {}}); }
    bool number_integer(number_integer_t number) override { return value({MemberValue::Kind::number, {}, number}); }
    bool number_unsigned(number_unsigned_t number) override {
        std::optional<int64_t> whole;
        // A value above the signed range is still recorded as a number, but without a whole value,
        // so decodeRequest reports the range instead of a wrapped negative id.
        if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            whole = static_cast<int64_t>(number);
        }
        return value({MemberValue::Kind::number, {}, whole});
    }
    // The parser also sends integers too large for 64 bits here, as well as numbers with a point
    // or exponent. The original text is used since the double may already be rounded.
    bool number_float(number_float_t, const string_t& text) override {
        if (depth_ != 1 || current_ == nullptr) return true;  // spare the digit scan
        return value({MemberValue::Kind::number, {}, wholeInt64FromNumberText(text)});
    }
    bool string(string_t& text) override {
        if (depth_ != 1 || current_ == nullptr) return true;  // spare the copy
        return value({MemberValue::Kind::string, std::move(text), {}});
    }
    bool binary(binary_t&) override { return value({MemberValue::Kind::other, {}, {}}); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) topLevelIsObject = true;
        // Must run before the depth goes up: value() only records at depth 1, so a member holding
        // an object is marked other. For the top-level object itself the depth is still 0 and
        // nothing is stored.
        value({MemberValue::Kind::other, {}, {}});
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        // Only keys of the outermost object count, so in {"x":{"id":5}} the inner id is ignored.
        // An unknown key sets the pointer to null, and its value is then dropped.
        if (depth_ == 1) {
            current_ = name == "id"          ? &id
                       : name == "type"      ? &type
                       : name == "filePath"  ? &filePath
                       : name == "modelPath" ? &modelPath
                                             : nullptr;
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        value({MemberValue::Kind::other, {}, {}});
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        parseErrorDescription = readableParseError(error.what());
        // Returning false makes sax_parse return false too, which is how scan() reports a syntax
        // error.
        return false;
    }

private:
    // A value met at nesting depth 1 belongs to the member named by the last key
    // (later duplicates win); values anywhere else are of no interest.
    bool value(MemberValue member) {
        // The whole record is replaced, so nothing of an earlier duplicate survives:
        // {"id":1,"id":null} ends as null.
        if (depth_ == 1 && current_ != nullptr) {
            *current_ = std::move(member);
            current_ = nullptr;
        }
        return true;
    }

    // nlohmann's text without its "[json.exception...] " tag, cut to a readable
    // length: the parser quotes the offending token, which may be megabytes long.
    static std::string readableParseError(std::string_view text) {
        constexpr size_t kMaxBytes = 300;
        if (!text.empty() && text[0] == '[') {
            const size_t close = text.find("] ");
            if (close != std::string_view::npos) text.remove_prefix(close + 2);
        }
        if (text.size() <= kMaxBytes) {
            return std::string(text);
        }
        // Steps back while the first byte to be cut is a UTF-8 continuation byte, so no character
        // is split. If a three-byte character starts at offset 299, the cut moves from 300 to 299.
        size_t cut = kMaxBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        return std::string(text.substr(0, cut)) + "...";
    }

    // 0 outside the document's outer value, 1 directly inside it. Each start event must be matched
    // by its end event for the member tests to hold.
    size_t depth_ = 0;
    // Points into this object's own members; null before a key and after its value has been
    // stored.
    MemberValue* current_ = nullptr;
};

// Runs the scanner over the whole line (trailing text after the value is an error).
bool scan(std::string_view line, RequestScanner& scanner) {
    return Json::sax_parse(line.begin(), line.end(), &scanner, nlohmann::json::input_format_t::json,
                           /*strict=*/true);
}

// Moves the text out of the member, so it can be called only once per member. The line's id
// travels with the exception for the error response.
std::optional<std::string> optionalText(MemberValue& member, const char* key, std::optional<int64_t> lineId) {
    switch (member.kind) {
        case MemberValue::Kind::absent:
        case MemberValue::Kind::null: return std::nullopt;
        case MemberValue::Kind::string: return std::move(member.text);
        default: throw DecodingError(std::string("key \"") + key + "\" must be a string or null", lineId);
    }
}

}  // namespace

HelperRequest decodeRequest(std::string_view line) {
    RequestScanner scanner;
    if (!scan(line, scanner)) {
        throw DecodingError(scanner.parseErrorDescription);
    }
    if (!scanner.topLevelIsObject) {
        throw DecodingError("the request is not a JSON object");
    }
    // From here on the line is a JSON object: failures carry the id it holds, if any.
    const std::optional<int64_t> lineId =
        scanner.id.kind == MemberValue::Kind::number ? scanner.id.wholeNumber : std::nullopt;
    HelperRequest request;
    // The id is checked before the other members, so a line with several mistakes reports the id
    // first.
    switch (scanner.id.kind) {
        case MemberValue::Kind::absent: throw DecodingError("key \"id\" is missing");
        case MemberValue::Kind::null: throw DecodingError("key \"id\" is null");
        case MemberValue::Kind::number:
            if (!scanner.id.wholeNumber) {
                throw DecodingError("key \"id\" must be a whole number in the signed 64-bit range");
            }
            request.id = *scanner.id.wholeNumber;
            break;
        default: throw DecodingError("key \"id\" must be a number");
    }
    switch (scanner.type.kind) {
        case MemberValue::Kind::absent: throw DecodingError("key \"type\" is missing", lineId);
        case MemberValue::Kind::null: throw DecodingError("key \"type\" is null", lineId);
        // Any string is accepted as a type here; whether it is a known one is left to the caller.
        case MemberValue::Kind::string: request.type = std::move(scanner.type.text); break;
        default: throw DecodingError("key \"type\" must be a string", lineId);
    }
    request.filePath = optionalText(scanner.filePath, "filePath", lineId);
    request.modelPath = optionalText(scanner.modelPath, "modelPath", lineId);
    return request;
}

// Scans the line again from the start and looks at the id alone, so {"id":7,"type":5} gives 7
// although decodeRequest rejects it.
std::optional<int64_t> extractRequestId(std::string_view line) {
    RequestScanner scanner;
    if (!scan(line, scanner) || !scanner.topLevelIsObject) {
        return std::nullopt;
    }
    if (scanner.id.kind != MemberValue::Kind::number) {
        return std::nullopt;
    }
    return scanner.id.wholeNumber;
}

std::string encodeResponse(const HelperResponse& response) {
    JsonWriter out(kWireStyle);
    out.beginObject().key("id").integer(response.id).key("ok").boolean(response.ok);
    if (response.label) out.key("label").string(*response.label);
    if (response.confidence) out.key("confidence").number(*response.confidence);
    if (response.topProbs) out.key("topProbs").labelProbabilities(*response.topProbs);
    if (response.durationMs) out.key("durationMs").number(*response.durationMs);
    if (response.warnings) out.key("warnings").strings(*response.warnings);
    if (response.error) out.key("error").string(*response.error);
    if (response.message) out.key("message").string(*response.message);
    out.endObject();
    return out.text();
}

}  // namespace coreml
