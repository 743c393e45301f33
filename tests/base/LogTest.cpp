// The diagnostic log's lines and its millisecond text.
#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/Log.h"
#include "support/EngineStderr.h"

namespace coreml {
namespace {

// The prefix is written once per call, not once per line of text: the part after the embedded
// newline has none, and an empty message still gives a prefixed line.
TEST(Log, LogErrorWritesOnePrefixedLine) {
    testing::StderrCapture capture;
    logError("abc");
    logError("");
    logError("multi\nline /path");
    capture.stop();
    EXPECT_EQ(capture.text(), "[coreml-helper] abc\n[coreml-helper] \n[coreml-helper] multi\nline /path\n");
}

TEST(Log, LogSystemIsTimeStampedWithoutThePrefix) {
    testing::StderrCapture capture;
    logSystem("engine note");
    capture.stop();
    const std::string text = capture.text();
    // "2026-12-16 17:20:01.123 coreml-helper[pid] engine note\n"
    const std::string pattern = "dddd-dd-dd dd:dd:dd.ddd";
    // Stops the test on a short text, since the loop below indexes text up to the pattern's
    // length.
    ASSERT_GT(text.size(), pattern.size()) << text;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A d in the pattern stands for one digit, and other characters must match exactly. The
        // cast matters because isdigit is undefined for negative char values.
        EXPECT_EQ(pattern[i] == 'd', std::isdigit(static_cast<unsigned char>(text[i])) != 0) << text;
        if (pattern[i] != 'd') {
            EXPECT_EQ(text[i], pattern[i]) << text;
        }
    }
    EXPECT_EQ(text.substr(pattern.size()), " coreml-helper[" + std::to_string(::getpid()) + "] engine note\n");
}

TEST(Log, FormatMs) {
    // 0.05 is stored slightly above its decimal value and rounds up, whereas -2.25 is exact, a
    // true tie, and goes to the even digit. 1e20 shows that large values never switch to an
    // exponent.
    const std::pair<double, std::string> cases[] = {
        {7, "7.0ms"},          {0.04, "0.0ms"},   {0.05, "0.1ms"},
        {1234.56, "1234.6ms"}, {-2.25, "-2.2ms"}, {1e20, "100000000000000000000.0ms"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(formatMs(value), text) << value;
}

// A sink takes the lines of the thread that made it, whole and without their LF;
// nested sinks give the lines back to the outer one as they end, and another
// thread's lines still reach descriptor 2.
TEST(Log, ScopedSinksTakeTheirOwnThreadsLines) {
    testing::StderrCapture capture;
    std::vector<std::string> outer, inner;
    {
        const ScopedLogSink outerSink([&](std::string_view line) { outer.emplace_back(line); });
        logError("one");
        {
            const ScopedLogSink innerSink([&](std::string_view line) { inner.emplace_back(line); });
            logError("two");
            // Joined while both sinks are still in place, so the line reaches descriptor 2 because
            // of its thread, not because the sinks had ended.
            std::thread([] { logError("elsewhere"); }).join();
        }
        logError("three");
        // The sink's exception must not leave logError, and its line is lost: neither the outer
        // sink nor descriptor 2 receives it.
        const ScopedLogSink throwing([](std::string_view) { throw std::runtime_error("sink failed"); });
        logError("dropped");
    }
    logError("four");
    EXPECT_EQ(capture.stop(), (std::vector<std::string>{"[coreml-helper] elsewhere", "[coreml-helper] four"}));
    EXPECT_EQ(outer, (std::vector<std::string>{"[coreml-helper] one", "[coreml-helper] three"}));
    EXPECT_EQ(inner, (std::vector<std::string>{"[coreml-helper] two"}));
}

}  // namespace
}  // namespace coreml
