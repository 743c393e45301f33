// Splitting standard input into request lines and repairing their UTF-8.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/Utf8.h"
#include "base/WriteAll.h"
#include "service/LineReader.h"

namespace coreml {
namespace {

// The three UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFFFD = "\xEF\xBF\xBD";

// Feeds `input` through a pipe from another thread, as a host writing in pieces would.
std::vector<std::string> readLines(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A pipe holds only a limited amount, so writing a long input from this thread would block
    // with nobody reading. Closing the write end afterwards is what lets the reader see the end of
    // input; without it the loop below would wait for ever.
    std::thread feeder([&] {
        writeAll(fds[1], input);
        ::close(fds[1]);
    });
    LineReader reader(fds[0]);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    // The feeder uses input and fds by reference, so it must finish before they go out of scope.
    feeder.join();
    ::close(fds[0]);
    return lines;
}

TEST(LineReader, SplitsAtLfAndDropsTheTerminator) {
    // One carriage return directly before the line feed belongs to the terminator: "a\r\r\n" keeps
    // its first one, and "tail\r" keeps its own because no line feed follows. Empty input gives no
    // line, while "\n\n" gives two empty ones. The strings with a zero byte need an explicit
    // length, since a plain literal would end there.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nlast", {"a", "last"}},
        {"\n\n", {"", ""}},
        {"\r\n", {""}},
        {"a\rb\n", {"a\rb"}},
        {"a\r\r\n", {"a\r"}},
        {"tail\r", {"tail\r"}},
        {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
        {"bad\xFF\n\xC3\xA9\n", {"bad" + kFFFD, "\xC3\xA9"}},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(readLines(input), expected);
    }
}

TEST(LineReader, LongLinesAcrossManyReads) {
    // Far larger than a pipe holds, so the line arrives over many reads and has to be joined
    // without loss.
    const std::string big(8 * 1024 * 1024, 'x');
    std::string input = "first\n" + big + "\r\nshort\n";
    const std::vector<std::string> lines = readLines(input);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1].size(), big.size());
    EXPECT_EQ(lines[1], big);
    EXPECT_EQ(lines[2], "short");
}

// Each maximal ill-formed subpart becomes one U+FFFD (the Unicode recommendation).
TEST(Utf8, ReplacesMaximalSubparts) {
    // "\xE2\x82" is a proper beginning of a character and becomes one replacement. In
    // "\xE0\x80\xAF" the second byte may not follow the first, so each of the three bytes is
    // replaced on its own.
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
        // The validity check must agree with the repair: it accepts exactly those inputs that the
        // repair leaves unchanged.
        EXPECT_EQ(isValidUtf8(input), input == expected);
        EXPECT_TRUE(isValidUtf8(replaceInvalidUtf8(input)));
    }
}

}  // namespace
}  // namespace coreml
