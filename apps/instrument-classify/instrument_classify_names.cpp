/*
 * Turns raw bytes into padded base64 and back, working on 24-bit groups: three bytes on one side,
 * four 6-bit characters on the other. Both directions share one alphabet, in which a character's
 * position is its value.
 */
#include "instrument_classify_names.h"

#include <array>
#include <cstdint>

namespace instrument_classify {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
    const size_t at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string text;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        // Through unsigned char, or a byte above 0x7f could sign-extend over the group's other
        // bits. "Hi" gives 0x486900, so 18, 6, 36 and padding: "SGk=".
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? alphabet[group & 63] : '=';
    }
    return text;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts only at the end of the last group; any other '=' reaches valueOf, gets -1
        // and fails the decoding.
        const size_t padding = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int value = k >= 4 - padding ? 0 : valueOf(text[i + k]);
            if (value < 0) return std::nullopt;
            group = (group << 6) | static_cast<uint32_t>(value);
        }
        bytes += static_cast<char>((group >> 16) & 0xff);
        if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xff);
        if (padding < 1) bytes += static_cast<char>(group & 0xff);
    }
    return bytes;
}

}  // namespace instrument_classify
