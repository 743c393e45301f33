// Terminal columns of UTF-8 text (wide and combining characters, invalid bytes) and
// shortening names in the middle without splitting a character.
#include <gtest/gtest.h>

#include <string>

#include "instrument_classify_width.h"

namespace ic = instrument_classify;

namespace {

TEST(DisplayWidth, CountsTerminalColumns) {
    struct Case {
        const char* name;
        std::string text;
        size_t columns;
    };
    const Case cases[] = {
        {"ascii", "take-7.wav", 10},
        {"precomposed accent", "\xC3\xA9lan", 4},            // élan
        {"combining accent", "e\xCC\x81lan", 4},             // e + U+0301
        {"cjk", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 6},  // 日本語
        {"hangul", "\xED\x95\x9C\xEA\xB8\x80", 4},           // 한글
        {"fullwidth letter", "\xEF\xBC\xA1", 2},             // Ａ
        {"emoji", "\xF0\x9F\x8E\xB9", 2},                    // 🎹
        {"zero width space",
         "a\xE2\x80\x8B"
         "b",
         2},
        {"invalid bytes count one each", "a\xFF\xFE", 3},
        {"truncated sequence", "a\xE6\x97", 3},
        {"overlong form", "\xC0\xAF", 2},
        {"empty", "", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ic::displayWidth(c.text), c.columns) << c.name;
}

TEST(ShortenMiddle, KeepsBothEndsWithinTheColumns) {
    struct Case {
        const char* name;
        std::string text;
        size_t columns;
        std::string expected;
    };
    const std::string cjk6 =
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // 日本語日本語
    const std::string accented =
        "e\xCC\x81"
        "e\xCC\x81"
        "e\xCC\x81"
        "e\xCC\x81";  // éééé, combining
    const Case cases[] = {
        {"fits", "abc", 3, "abc"},
        {"ascii", "abcdefghij", 5, "ab\u2026ij"},
        {"ascii even room", "abcdefghij", 6, "abc\u2026ij"},
        {"wide never split", cjk6, 7, "\xE6\x97\xA5\u2026\xE6\x9C\xAC\xE8\xAA\x9E"},  // 日…本語
        {"marks stay with their letter", accented, 3,
         "e\xCC\x81\u2026"
         "e\xCC\x81"},
        {"one column", "abcdef", 1, "\u2026"},
        {"zero columns", "abcdef", 0, ""},
    };
    for (const Case& c : cases) {
        const std::string shortened = ic::shortenMiddle(c.text, c.columns);
        EXPECT_EQ(shortened, c.expected) << c.name;
        EXPECT_LE(ic::displayWidth(shortened), c.columns) << c.name;
    }
}

TEST(ShortenKeepingEnd, NamesThatDifferAtTheEndStayApart) {
    const std::string track1 = "big50/Some Artist - Some Long Album Title - Track 01.mp3";
    const std::string track11 = "big50/Some Artist - Some Long Album Title - Track 11.mp3";
    const std::string shortened = ic::shortenKeepingEnd(track1, 13);
    EXPECT_EQ(shortened, "big5\u2026k 01.mp3");
    EXPECT_NE(ic::shortenKeepingEnd(track11, 13), shortened);
    EXPECT_EQ(ic::shortenKeepingEnd("short.mp3", 13), "short.mp3");
    EXPECT_EQ(ic::shortenAtEnd("damaged audio at 1:23", 11), "damaged au\u2026");
    EXPECT_EQ(ic::shortenAtEnd("abc", 3), "abc");
}

TEST(Padded, PadsByColumnsNotBytes) {
    EXPECT_EQ(ic::padded("\xE6\x97\xA5", 4), "\xE6\x97\xA5  ");
    EXPECT_EQ(ic::padded("ab", 4, true), "  ab");
    EXPECT_EQ(ic::padded("abcdef", 4), "abcdef");
    EXPECT_EQ(ic::printable("a\tb\x7F"
                            "c"),
              "a?b?c");
}

}  // namespace
