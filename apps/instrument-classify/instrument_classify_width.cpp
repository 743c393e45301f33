/*
 * Measures UTF-8 text in terminal columns and cuts or pads it to a given width. Everything rests
 * on characterAt, which decodes one character and looks its code point up in two range tables; the
 * other functions step through the text by the byte length it returns, so cuts fall between
 * characters. A byte that does not begin a valid sequence counts as one character of one column,
 * so each step moves forward whatever the input.
 */
#include "instrument_classify_width.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace instrument_classify {
namespace {

// Both ends are inclusive. Tables of these must be sorted and free of overlaps, as inRanges
// searches them by halves.
struct Range {
    char32_t first;
    char32_t last;
};

// Zero-width: combining marks of the common scripts, zero-width spaces and joiners,
// variation selectors.
constexpr Range zeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902}, {0x093A, 0x093A}, {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF},   {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian Wide and Fullwidth.
constexpr Range wide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x3029},   {0x302E, 0x303E},   {0x3041, 0x3098},   {0x309B, 0x4DBF},   {0x4E00, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
    {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC},
    {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F93A},
    {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t N>
bool inRanges(const Range (&ranges)[N], char32_t c) {
    // Finds the first range that starts after `c`; only the one before it can contain `c`. For
    // 0x0301 in zeroWidth that is 0x0300 to 0x036F, a hit, while 0x0400 leads to the same range
    // but lies past its end. A value below the first range has no range before it.
    const Range* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                       [](char32_t value, const Range& range) { return value < range.first; });
    return it != std::begin(ranges) && c <= (it - 1)->last;
}

// One character of `text` starting at `offset`: its byte length and columns.
struct Character {
    size_t bytes = 1;
    size_t columns = 1;
};

// `offset` must lie inside `text`. The lead byte gives the sequence length and the top bits of the
// code point, and each following byte adds six more: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
Character characterAt(std::string_view text, size_t offset) {
    const auto lead = static_cast<unsigned char>(text[offset]);
    size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) return {1, 1};
    if ((lead & 0xE0) == 0xC0)
        length = 2, code = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0)
        length = 3, code = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0)
        length = 4, code = lead & 0x07;
    else
        return {1, 1};
    // A sequence cut off by the end of the text is taken byte by byte instead of being read past
    // the end.
    if (offset + length > text.size()) return {1, 1};
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[offset + i]);
        if ((byte & 0xC0) != 0x80) return {1, 1};
        code = (code << 6) | (byte & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // `smallest` is indexed by sequence length: C0 80 decodes to 0, which is below the 0x80 that
    // two bytes must reach, so it is rejected as overlong.
    if (code < smallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return {1, 1};
    if (inRanges(zeroWidth, code)) return {length, 0};
    if (inRanges(wide, code)) return {length, 2};
    return {length, 1};
}

// The characters of `text` in order.
std::vector<Character> characters(std::string_view text) {
    std::vector<Character> result;
    for (size_t offset = 0; offset < text.size();) {
        result.push_back(characterAt(text, offset));
        offset += result.back().bytes;
    }
    return result;
}

constexpr std::string_view ellipsis = "\u2026";

}  // namespace

size_t displayWidth(std::string_view text) {
    size_t columns = 0;
    for (size_t offset = 0; offset < text.size();) {
        const Character c = characterAt(text, offset);
        columns += c.columns;
        offset += c.bytes;
    }
    return columns;
}

// Bytes of multi-byte characters are 0x80 or above and stay as they are, so the length and the
// UTF-8 structure do not change.
std::string printable(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return text;
}

// `text` cut to `columns` columns around an ellipsis, the head taking at most
// headShare(room) of the room besides the ellipsis and the tail the rest.
namespace {

// Text that already fits comes back unchanged. Otherwise the head is filled from the front and the
// tail from the back, and the ellipsis, counted as one column, stands for what lies between; with
// one column only the ellipsis is left.
template <typename HeadShare>
std::string shortenAround(std::string_view text, size_t columns, HeadShare headShare) {
    if (displayWidth(text) <= columns) return std::string(text);
    if (columns == 0) return "";
    const std::vector<Character> chars = characters(text);
    const size_t room = columns - 1;  // besides the ellipsis
    // The limit keeps the subtraction below from wrapping if a head share were larger than the
    // room.
    const size_t headRoom = std::min(room, static_cast<size_t>(headShare(room)));
    const size_t tailRoom = room - headRoom;

    // Head: whole characters with their combining marks while they fit.
    size_t headBytes = 0, headColumns = 0, i = 0;
    while (i < chars.size()) {
        // Marks of zero width are taken together with the character before them, so an accent is
        // never parted from its letter.
        size_t j = i + 1, width = chars[i].columns, bytes = chars[i].bytes;
        while (j < chars.size() && chars[j].columns == 0) bytes += chars[j++].bytes;
        if (headColumns + width > headRoom) break;
        headColumns += width;
        headBytes += bytes;
        i = j;
    }
    // Tail: from the end, a base character together with the marks after it.
    size_t tailBytes = 0, tailColumns = 0, k = chars.size();
    while (k > i) {
        // Steps back over marks to the character they belong to. The walk ends at `i` at the
        // latest, where the head stopped at a character that has a width of its own.
        size_t start = k - 1, bytes = chars[start].bytes;
        while (start > i && chars[start].columns == 0) bytes += chars[--start].bytes;
        // The tail may use columns the head could not fill: with a head room of 3 and two-column
        // characters, the head takes 2 and passes 1 on.
        if (tailColumns + chars[start].columns > tailRoom + (headRoom - headColumns)) break;
        tailColumns += chars[start].columns;
        tailBytes += bytes;
        k = start;
    }
    return std::string(text.substr(0, headBytes)) + std::string(ellipsis) +
           std::string(text.substr(text.size() - tailBytes));
}

}  // namespace

// The head gets the odd column: "abcdefghij" in 6 columns has a room of 5, split 3 and 2, and
// becomes "abc…ij".
std::string shortenMiddle(std::string_view text, size_t columns) {
    return shortenAround(text, columns, [](size_t room) { return (room + 1) / 2; });
}

// A third of the room goes to the head, rounded down: the same text in 6 columns becomes "a…ghij".
std::string shortenKeepingEnd(std::string_view text, size_t columns) {
    return shortenAround(text, columns, [](size_t room) { return room / 3; });
}

// The tail gets no room of its own, so the same text becomes "abcde…"; it can only take a column
// that a wide character left unused in the head.
std::string shortenAtEnd(std::string_view text, size_t columns) {
    return shortenAround(text, columns, [](size_t room) { return room; });
}

// Counts columns and not bytes, so "é", two bytes long, gets two spaces in a field of three. Text
// wider than the field is returned whole, without padding.
std::string padded(std::string_view text, size_t columns, bool alignRight) {
    const size_t used = displayWidth(text);
    const std::string padding(columns > used ? columns - used : 0, ' ');
    return alignRight ? padding + std::string(text) : std::string(text) + padding;
}

}  // namespace instrument_classify
