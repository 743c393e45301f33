// Splitting standard input into request lines.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/WriteAll.h"
#include "service/LineReader.h"

namespace coreml {
namespace {

// Pushes bytes through a pipe and collects the lines `LineReader` returns until it reports the
// end, which comes once the feeder has closed its side. The constant is U+FFFD in UTF-8, expected
// in place of an invalid byte.
const std::string kFFFD = "\xEF\xBF\xBD";

// Feeds `input` through a pipe from another thread, as a host writing in pieces would.
std::vector<std::string> readLines(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A pipe holds a limited amount, so writing 8 MiB before reading any would block forever.
    std::thread feeder([&] {
        writeAll(fds[1], input);
        ::close(fds[1]);
    });
    LineReader reader(fds[0]);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    feeder.join();
    ::close(fds[0]);
    return lines;
}

TEST(LineReader, SplitsAtLfAndDropsTheTerminator) {
    // One CR directly before the LF goes with it, so "a\r\r\n" keeps its first CR, and "tail\r"
    // keeps its own for want of an LF. The NUL case gives lengths, since a plain literal would end
    // at the NUL.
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
    const std::string big(8 * 1024 * 1024, 'x');
    std::string input = "first\n" + big + "\r\nshort\n";
    const std::vector<std::string> lines = readLines(input);
    // Stops here on a wrong count, as the indexing below needs three lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1].size(), big.size());
    EXPECT_EQ(lines[1], big);
    EXPECT_EQ(lines[2], "short");
}

}  // namespace
}  // namespace coreml
