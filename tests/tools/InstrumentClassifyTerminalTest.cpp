// instrument-classify terminal output: the progress bar's escape sequences and
// the stderr silencer that keeps the core's diagnostics away from the user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "instrument_classify_progress.h"
#include "instrument_classify_quiet.h"
#include "support/AudioFiles.h"

namespace ic = instrument_classify;

namespace {

// Reads until end of file, so for a pipe the write end must be closed first, or the call would
// block.
std::string drain(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// Each draw starts with "\r\033[K", which returns to the first column and erases the line. The
// expected text therefore has four of these: update, the first clear, redraw and the destructor.
TEST(ProgressBar, DrawsClearsAndRedrawsInPlace) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        ic::ProgressBar bar(fds[1], 4, true);  // a pipe has no width: 80 columns
        bar.update(1, "a.wav");
        bar.clear();
        bar.clear();  // already clear: nothing more
        bar.redraw();
    }  // the destructor clears the line it left
    ::close(fds[1]);
    // The bar has 24 cells, and 1 of 4 files done fills 24 / 4 = 6 of them.
    const std::string line = "[" + std::string(6, '#') + std::string(18, '-') + "]  1/4  a.wav";
    EXPECT_EQ(drain(fds[0]), "\r\033[K" + line + "\r\033[K" + "\r\033[K" + line + "\r\033[K");
    ::close(fds[0]);
}

// The destructor runs before the pipe is drained, so its silence is checked too.
TEST(ProgressBar, DisabledWritesNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        ic::ProgressBar bar(fds[1], 4, false);
        bar.update(2, "a.wav");
        bar.redraw();
        bar.clear();
    }
    ::close(fds[1]);
    EXPECT_EQ(drain(fds[0]), "");
    ::close(fds[0]);
}

// Points fd 2 at a file, so the test can read what would have reached the user.
TEST(QuietStderr, HidesDescriptorTwoButNotTheToolsOwnMessages) {
    const coreml::testing::TempDir temp;
    const std::string path = (temp / "stderr").string();
    const int original = ::dup(2);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);

    // Each pass destroys its `QuietStderr`, so the second starts from a restored fd 2.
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
    // The first "[core]" is missing because it was written while silenced; "<restored>" shows that
    // fd 2 works again afterwards.
    EXPECT_EQ(text, "<own>[core]<own-verbose><restored>");
}

}  // namespace
