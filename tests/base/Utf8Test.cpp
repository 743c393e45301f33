// UTF-8 well-formedness and its repair.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/Utf8.h"

namespace coreml {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// Each maximal ill-formed subpart becomes one U+FFFD (the Unicode recommendation).
TEST(Utf8, ReplacesMaximalSubparts) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB8"},
        {"\x80", kFFFD},
        {"\xFF\xFE", kFFFD + kFFFD},
        {"\xC0\xAF", kFFFD + kFFFD},                          // overlong "/"
        {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},              // overlong, second byte out of range
        {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // surrogate
        {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
        {"\xE2\x82", kFFFD},                                  // truncated at the end
        {"\xE2\x82x", kFFFD + "x"},                           // truncated before ASCII
        {"\xF0\x9F\x8E", kFFFD},
        {"a\xF0\x9F\x8E\xC3\xA9", "a" + kFFFD + "\xC3\xA9"},
        {"\xF5\x80", kFFFD + kFFFD},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(replaceInvalidUtf8(input), expected);
        EXPECT_EQ(isValidUtf8(input), input == expected);
        EXPECT_TRUE(isValidUtf8(replaceInvalidUtf8(input)));
    }
}

// The edges of the well-formed ranges: the last scalar value before each gap is kept,
// the first one inside the gap is not.
TEST(Utf8, EdgesOfTheWellFormedRanges) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"\x7F", true},
        {"\xC2\x80", true},           // U+0080, the first two-byte value
        {"\xC1\xBF", false},          // overlong U+007F
        {"\xE0\xA0\x80", true},       // U+0800
        {"\xED\x9F\xBF", true},       // U+D7FF, below the surrogates
        {"\xEE\x80\x80", true},       // U+E000, above them
        {"\xEF\xBF\xBF", true},       // U+FFFF
        {"\xF0\x90\x80\x80", true},   // U+10000
        {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last scalar value
        {std::string("a\0b", 3), true},
    };
    for (const auto& [input, valid] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(isValidUtf8(input), valid);
        if (valid) {
            EXPECT_EQ(replaceInvalidUtf8(input), input);
        }
    }
}

}  // namespace
}  // namespace coreml
