#include "base/Utf8.h"

#include <cstddef>
#include <cstdint>

namespace coreml {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed prefix of the sequence starting at `pos`: the whole
// sequence when it is valid, otherwise its maximal subpart (at least 1 byte).
// `valid` tells which of the two it is.
size_t scanSequence(std::string_view bytes, size_t pos, bool& valid) noexcept {
    const auto lead = static_cast<uint8_t>(bytes[pos]);
    valid = true;
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    uint8_t secondLow = 0x80;
    uint8_t secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;   // overlong
        if (lead == 0xED) secondHigh = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;   // overlong
        if (lead == 0xF4) secondHigh = 0x8F;  // above U+10FFFF
    } else {
        valid = false;
        return 1;
    }
    for (size_t k = 1; k < length; ++k) {
        const uint8_t low = k == 1 ? secondLow : 0x80;
        const uint8_t high = k == 1 ? secondHigh : 0xBF;
        if (pos + k >= bytes.size()) {
            valid = false;
            return k;
        }
        const auto byte = static_cast<uint8_t>(bytes[pos + k]);
        if (byte < low || byte > high) {
            valid = false;
            return k;
        }
    }
    return length;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) noexcept {
    size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII runs are the common case: skip them without the table walk.
        if (static_cast<uint8_t>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        bool valid = false;
        pos += scanSequence(bytes, pos, valid);
        if (!valid) {
            return false;
        }
    }
    return true;
}

std::string replaceInvalidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        bool valid = false;
        const size_t length = scanSequence(bytes, pos, valid);
        if (valid) {
            out.append(bytes.substr(pos, length));
        } else {
            out.append(kReplacement);
        }
        pos += length;
    }
    return out;
}

}  // namespace coreml
