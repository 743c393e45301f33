// JsonWriter: compact JSON text written value by value, the one encoder of the
// records that leave the program as JSON (the helper's responses and the command
// line's --json lines). Commas and colons are placed by the writer; the caller opens,
// fills and closes objects and arrays in order.
//
// Strings: '"', '\\', and control characters escaped (\b \f \n \r \t, others
// \u00xx), text outside ASCII as raw UTF-8 with each ill-formed subpart as U+FFFD
// (replaceInvalidUtf8); "/" as "\/" only with JsonStyle::escapeSlash. Doubles are
// the shortest digits that read back to the same value, always with a fraction or an
// exponent ("1.0", "-0.0"), laid out as JsonStyle::numbers says. A NaN or infinity
// throws JsonEncodingError naming the last key, unless JsonStyle::nonFiniteAsNull.
// One writer belongs to one thread; distinct writers are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace coreml {

class JsonEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct JsonStyle {
    enum class NumberLayout {
        // Whichever of fixed and exponent form is shorter, fixed on a tie: "1e+05", "2e-04".
        shortest,
        // Fixed from 1e-4 up to below 1e15, exponent form outside: "100000.0", "0.0002", "5e-05".
        fixedInRange,
    };
    bool escapeSlash = false;
    NumberLayout numbers = NumberLayout::shortest;
    bool nonFiniteAsNull = false;
};

class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style = {}) : style_(style) {}

    JsonWriter& beginObject() { return open('{'); }
    JsonWriter& endObject() { return close('}'); }
    JsonWriter& beginArray() { return open('['); }
    JsonWriter& endArray() { return close(']'); }
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& number(double value);
    JsonWriter& integer(int64_t value);
    JsonWriter& boolean(bool value);

    // ["...", ...]
    JsonWriter& strings(const std::vector<std::string>& texts);

    // [{"label": ..., "prob": ...}, ...] of the first `limit` entries, for any list
    // whose entries have `label` and `prob` (a model's top probabilities, the
    // families a multi-label model finds present).
    template <typename Entries>
    JsonWriter& labelProbabilities(const Entries& entries, size_t limit = std::numeric_limits<size_t>::max()) {
        beginArray();
        size_t written = 0;
        for (const auto& entry : entries) {
            if (written++ == limit) break;
            beginObject().key("label").string(entry.label).key("prob").number(entry.prob).endObject();
        }
        return endArray();
    }

    const std::string& text() const noexcept { return text_; }

private:
    void separate();
    JsonWriter& open(char bracket);
    JsonWriter& close(char bracket);
    void appendEscaped(std::string_view text);

    JsonStyle style_;
    std::string text_;
    std::string lastKey_;
    bool needsComma_ = false;
};

}  // namespace coreml
