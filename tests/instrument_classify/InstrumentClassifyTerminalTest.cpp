// instrument-classify terminal output: the progress line's content, the bar's escape sequences and
// the stderr silencer that keeps the core's diagnostics away from the user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "instrument_classify_interrupt.h"
#include "instrument_classify_progress.h"
#include "instrument_classify_quiet.h"
#include "instrument_classify_width.h"
#include "support/AudioFiles.h"

namespace ic = instrument_classify;

namespace {

std::string drain(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

using Stage = ic::FileProgress::Stage;

ic::FileProgress file(const std::string& name, Stage stage, double audioSeconds = -1, size_t done = 0,
                      size_t count = 0) {
    return ic::FileProgress{name, stage, audioSeconds, done, count};
}

// What the first drawing of these files shows.
ic::ProgressShown firstShown(const std::vector<ic::FileProgress>& files, double elapsedSeconds) {
    return ic::nextProgressShown({}, ic::workDone(files), elapsedSeconds);
}

TEST(WorkDone, WeighsFilesByAudioDuration) {
    struct Case {
        const char* name;
        std::vector<ic::FileProgress> files;
        double expected;
    };
    const Case cases[] = {
        {"nothing started", {file("a", Stage::waiting), file("b", Stage::waiting)}, 0.0},
        {"one of two, durations unknown", {file("a", Stage::done), file("b", Stage::waiting)}, 0.5},
        {"long file half predicted",
         {file("long", Stage::predicting, 1800, 90, 180), file("short", Stage::done, 10)},
         910.0 / 1810.0},
        {"unknown weighs the known mean",
         {file("a", Stage::done, 30), file("b", Stage::done, 10), file("c", Stage::reading)},
         40.0 / 60.0},
        {"all done", {file("a", Stage::done, 5)}, 1.0},
        {"empty list", {}, 1.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(ic::workDone(c.files), c.expected, 1e-9) << c.name;
}

TEST(ProgressLine, ShowsCountClockEtaAndTheFilesAtWork) {
    const std::string empty(24, '-');
    struct Case {
        const char* name;
        std::vector<ic::FileProgress> files;
        double elapsedSeconds;
        size_t columns;
        std::string expected;
    };
    const Case cases[] = {
        {"start", {file("a.wav", Stage::waiting), file("b.wav", Stage::waiting)}, 0, 80, "[" + empty + "]  0/2  0:00"},
        {"single long file shows its chunks",
         {file("set.wav", Stage::predicting, 1800, 45, 180)},
         10,
         80,
         "[" + std::string(6, '#') + std::string(18, '-') + "]  0/1  0:10  ETA 0:30  set.wav 45/180"},
        {"reading before the chunks are known",
         {file("set.wav", Stage::reading)},
         0.4,
         80,
         "[" + empty + "]  0/1  0:00  set.wav reading"},
        {"reading a file of known duration",
         {ic::FileProgress{"set.wav", Stage::reading, -1, 0, 0, 0.357}},
         0.4,
         80,
         "[" + empty + "]  0/1  0:00  set.wav reading 35%"},
        {"several at work",
         {file("a.wav", Stage::done, 10), file("b\tc.wav", Stage::predicting, 10, 1, 2), file("d.wav", Stage::reading)},
         3,
         80,
         "[" + std::string(12, '#') + std::string(12, '-') + "]  1/3  0:03  ETA 0:03  b?c.wav 1/2, d.wav reading"},
        {"too narrow for a bar", {file("a.wav", Stage::done), file("b.wav", Stage::waiting)}, 5, 19, "1/2"},
        {"what does not fit is counted",
         {file("first-file-with-a-long-name.wav", Stage::reading), file("second.wav", Stage::reading),
          file("third.wav", Stage::reading)},
         0,
         100,
         "[" + empty + "]  0/3  0:00  first-file-with-a-long-name.wav reading  +2 more"},
    };
    for (const Case& c : cases) {
        const std::string line =
            ic::renderProgressLine(c.files, c.elapsedSeconds, c.columns, firstShown(c.files, c.elapsedSeconds));
        EXPECT_EQ(line, c.expected) << c.name;
        EXPECT_LT(ic::displayWidth(line), c.columns) << c.name;
    }
}

TEST(ProgressLine, NeverWiderThanTheTerminal) {
    const std::string longName = std::string(50, 'x') + "\xE6\x97\xA5\xE6\x9C\xAC.wav";
    std::vector<ic::FileProgress> files;
    for (int i = 0; i < 5; ++i) files.push_back(file(longName, Stage::predicting, 60, 2, 6));
    for (size_t columns : {20, 40, 61, 80, 200}) {
        EXPECT_LT(ic::displayWidth(ic::renderProgressLine(files, 75, columns, firstShown(files, 75))), columns)
            << columns;
    }
}

TEST(ProgressBar, EventsRedrawAndPrintAboveErasesFirst) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        ic::ProgressBar bar(fds[1], {"a.wav"}, true, 0, 0);  // a pipe has no width: 80 columns
        bar.audioRead(0, 20, 2);
        bar.printAbove([&] { ASSERT_EQ(::write(fds[1], "row\n", 4), 4); });
        bar.stop();
        bar.finished(0);  // after stop: nothing more
    }
    ::close(fds[1]);
    // Clocks become "#" so that the comparison does not depend on how fast this runs.
    const std::string text = std::regex_replace(drain(fds[0]), std::regex("[0-9]+:[0-9][0-9]"), "#");
    ::close(fds[0]);
    const std::string start = "[" + std::string(24, '-') + "]  0/1  #";
    const std::string reading = start + "  a.wav 0/2";
    EXPECT_EQ(text,
              "\r\033[K" + start + "\r\033[K" + reading + "\r\033[K" + "row\n" + "\r\033[K" + reading + "\r\033[K");
}

// A long file learnt late lowers the share of work done and raises the estimate: the
// bar keeps its place and the time left does not go up.
TEST(ProgressShown, NeverGoesBack) {
    struct Step {
        double fraction, elapsedSeconds;
        double shownFraction, secondsLeft;
    };
    const Step steps[] = {
        {0.0, 0.5, 0.0, -1},                               // nothing done yet: no estimate
        {0.5, 0.9, 0.5, -1},                               // under a second: no estimate
        {0.9, 9.0, 0.9, 1.0},    {0.125, 10.0, 0.9, 1.0},  // the total grew: neither moves back
        {0.95, 19.0, 0.95, 1.0},                           // the estimate (1 s) would not rise either way
        {0.99, 19.8, 0.99, 0.2}, {1.0, 20.0, 1.0, -1},
    };
    ic::ProgressShown shown;
    for (const Step& step : steps) {
        shown = ic::nextProgressShown(shown, step.fraction, step.elapsedSeconds);
        EXPECT_DOUBLE_EQ(shown.fraction, step.shownFraction) << step.elapsedSeconds;
        EXPECT_NEAR(shown.secondsLeft, step.secondsLeft, 1e-9) << step.elapsedSeconds;
    }
}

TEST(ProgressWanted, OnlyWhereRowsCannotReachTheSameTerminalThroughAPipe) {
    struct Case {
        std::optional<bool> forced;
        bool stderrIsTerminal, stdoutIsPipe, wanted;
    };
    const Case cases[] = {
        {std::nullopt, true, false, true}, {std::nullopt, true, true, false}, {std::nullopt, false, false, false},
        {false, true, false, false},       {true, true, true, true},          {true, false, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ic::progressWanted(c.forced, c.stderrIsTerminal, c.stdoutIsPipe), c.wanted)
            << c.forced.has_value() << c.stderrIsTerminal << c.stdoutIsPipe;
    }
}

// Events faster than the redraw interval are drawn once, by the redraw thread.
TEST(ProgressBar, RedrawThreadDrawsAtMostTenTimesASecond) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        ic::ProgressBar bar(fds[1], {"a.wav"}, true, 500);
        bar.audioRead(0, 2000, 200);
        for (size_t chunk = 1; chunk <= 200; ++chunk) bar.chunkDone(0, chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        bar.stop();
    }
    ::close(fds[1]);
    const std::string text = drain(fds[0]);
    ::close(fds[0]);
    size_t draws = 0;
    for (size_t at = text.find("\r\033[K["); at != std::string::npos; at = text.find("\r\033[K[", at + 1)) ++draws;
    EXPECT_GE(draws, 2u) << text;  // the first line and the events' latest state
    EXPECT_LE(draws, 4u) << text;
    EXPECT_NE(text.find("a.wav 200/200"), std::string::npos) << text;
}

TEST(InterruptLine, SaysHowManyFilesWereDone) {
    const std::tuple<size_t, size_t, const char*> cases[] = {
        {0, 1, "instrument-classify: interrupted after 0 of 1 file\n"},
        {3, 24, "instrument-classify: interrupted after 3 of 24 files\n"},
        {1234567, 10000000, "instrument-classify: interrupted after 1234567 of 10000000 files\n"},
    };
    for (const auto& [done, total, expected] : cases) {
        char line[128];
        EXPECT_EQ(std::string(line, ic::interruptLine(done, total, line, sizeof line)), expected);
    }
    char small[10];
    EXPECT_EQ(ic::interruptLine(3, 24, small, sizeof small), sizeof small);  // cut, never past the end
}

TEST(ProgressBar, DisabledWritesNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    bool wrote = false;
    {
        ic::ProgressBar bar(fds[1], {"a.wav", "b.wav"}, false);
        bar.started(0);
        bar.chunkDone(0, 1);
        bar.printAbove([&] { wrote = true; });
        bar.finished(0);
    }
    ::close(fds[1]);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(drain(fds[0]), "");
    ::close(fds[0]);
}

TEST(QuietStderr, HidesDescriptorTwoButNotTheToolsOwnMessages) {
    const coreml::testing::TempDir temp;
    const std::string path = (temp / "stderr").string();
    const int original = ::dup(2);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);

    for (const bool silence : {true, false}) {
        ic::QuietStderr quiet(silence);
        EXPECT_EQ(quiet.userFd() != 2, silence);
        ASSERT_EQ(::write(2, "[core]", 6), 6);
        quiet.write(silence ? "<own>" : "<own-verbose>");
    }
    ASSERT_EQ(::write(2, "<restored>", 10), 10);

    ::dup2(original, 2);
    ::close(original);
    const int in = ::open(path.c_str(), O_RDONLY);
    const std::string text = drain(in);
    ::close(in);
    EXPECT_EQ(text, "<own>[core]<own-verbose><restored>");
}

}  // namespace
