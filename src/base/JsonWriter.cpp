/*
 * Builds JSON text piece by piece in one growing string. Callers must balance the brackets and
 * write a key before each object value, since the order is not checked here. needsComma_ links the
 * calls: a finished value or a closing bracket sets it, and the next key, value or opening bracket
 * writes the comma and clears it. Keys and strings share one escaping path, which repairs invalid
 * UTF-8 first. Finite doubles take one of two layouts chosen by style_, both built on the shortest
 * std::to_chars digits that read back as the same double.
 */
#include "base/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/Utf8.h"

namespace coreml {

namespace {

// The shortest round-trip digits of a finite, non-zero `value` as scientific text.
struct Digits {
    std::string significant;  // without sign or point: "12345"
    int pointAfter = 0;       // the decimal point's place after the first digit: 1.2345e2 -> 3
};

// Splits text such as "1.2345e+02" into the digits 12345 and pointAfter 3. The argument must be
// finite and not negative: infinity has no exponent to split at, and a minus sign would land among
// the digits.
Digits digitsOf(double magnitude) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    const size_t e = text.find('e');
    Digits digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.') digits.significant.push_back(c);
    }
    int exponent = 0;
    const std::string_view exponentText = text.substr(e + 1);
    // from_chars reads a minus sign but rejects a leading plus, which would leave exponent at 0,
    // so the plus is stepped over.
    std::from_chars(exponentText.data() + (exponentText[0] == '+' ? 1 : 0), exponentText.data() + exponentText.size(),
                    exponent);
    digits.pointAfter = exponent + 1;
    return digits;
}

// 0 < magnitude < 1e-4 or >= 1e15 in exponent form, else fixed, always with a point
// or an exponent.
void appendFixedInRange(std::string& out, double magnitude) {
    if (magnitude == 0) {
        out += "0.0";
        return;
    }
    const Digits digits = digitsOf(magnitude);
    const int count = static_cast<int>(digits.significant.size());
    const int point = digits.pointAfter;
    // point is the exponent plus one, so 0.0001 has point -3 and stays fixed, while 0.00001 has
    // point -4 and becomes 1e-05.
    if (point > -4 && point <= 15) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out += digits.significant;
        } else if (count <= point) {
            // Zeros fill the gap up to the point: 1200 has digits 12 and point 4, giving 1200.0.
            out += digits.significant;
            out.append(static_cast<size_t>(point - count), '0');
            out += ".0";
        } else {
            out.append(digits.significant, 0, static_cast<size_t>(point));
            out.push_back('.');
            out.append(digits.significant, static_cast<size_t>(point));
        }
        return;
    }
    out.push_back(digits.significant[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(digits.significant, 1);
    }
    const int exponent = point - 1;
    out += exponent < 0 ? "e-" : "e+";
    const int shown = std::abs(exponent);
    if (shown < 10) out.push_back('0');
    out += std::to_string(shown);
}

void appendShortest(std::string& out, double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view digits(buffer, static_cast<size_t>(result.ptr - buffer));
    out += digits;
    // Shortest form of an integral double has no point ("1", "-0"); keep it a
    // float so that readers give back the double, sign of zero included.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

// Clearing the flag keeps a comma from landing between a key and its value, or right after an
// opening bracket.
void JsonWriter::separate() {
    if (needsComma_) text_.push_back(',');
    needsComma_ = false;
}

JsonWriter& JsonWriter::open(char bracket) {
    separate();
    text_.push_back(bracket);
    return *this;
}

// Skips separate(), because JSON allows no comma before a closing bracket; the flag then serves
// whatever follows the container.
JsonWriter& JsonWriter::close(char bracket) {
    text_.push_back(bracket);
    needsComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    appendEscaped(name);
    text_.push_back(':');
    lastKey_ = name;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    separate();
    appendEscaped(text);
    needsComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    separate();
    if (!std::isfinite(value)) {
        // The error names the key written last, so a number in a flat array is reported under the
        // array's key. A throw leaves text_ incomplete.
        if (!style_.nonFiniteAsNull) {
            throw JsonEncodingError("\"" + lastKey_ + "\" is " + (std::isnan(value) ? "NaN" : "infinite") +
                                    ", which JSON cannot represent");
        }
        text_ += "null";
    } else if (style_.numbers == JsonStyle::NumberLayout::shortest) {
        appendShortest(text_, value);
    } else {
        // signbit also catches negative zero, which compares equal to zero, so it prints as -0.0.
        if (std::signbit(value)) text_.push_back('-');
        appendFixedInRange(text_, std::fabs(value));
    }
    needsComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::integer(int64_t value) {
    separate();
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    text_.append(buffer, end);
    needsComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    separate();
    text_ += value ? "true" : "false";
    needsComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::strings(const std::vector<std::string>& texts) {
    beginArray();
    for (const std::string& text : texts) string(text);
    return endArray();
}

void JsonWriter::appendEscaped(std::string_view text) {
    // Declared outside the branch because text may view it until the loop ends.
    std::string repaired;
    if (!isValidUtf8(text)) {
        repaired = replaceInvalidUtf8(text);
        text = repaired;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    text_.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': text_ += "\\\""; break;
            case '\\': text_ += "\\\\"; break;
            case '/':
                if (style_.escapeSlash) text_.push_back('\\');
                text_.push_back('/');
                break;
            case '\b': text_ += "\\b"; break;
            case '\f': text_ += "\\f"; break;
            case '\n': text_ += "\\n"; break;
            case '\r': text_ += "\\r"; break;
            case '\t': text_ += "\\t"; break;
            default:
                // The cast matters where char is signed: bytes of multi-byte UTF-8 characters
                // would be negative and pass for control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    text_ += "\\u00";
                    text_.push_back(kHex[(c >> 4) & 0xF]);
                    text_.push_back(kHex[c & 0xF]);
                } else {
                    text_.push_back(c);
                }
        }
    }
    text_.push_back('"');
}

}  // namespace coreml
