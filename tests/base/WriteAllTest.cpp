// Unbuffered writes that hand over every byte or say that the descriptor failed.
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/WriteAll.h"

namespace coreml {
namespace {

// More than a pipe holds (64 KiB by default) reaches the reader whole and in order,
// through the partial writes a full pipe forces.
TEST(WriteAll, HandsOverMoreThanAPipeHolds) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
    });
    const bool written = writeAll(fds[1], bytes);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(written);
    EXPECT_EQ(received, bytes);
}

TEST(WriteAll, NothingToWriteSucceedsAndAFailingDescriptorIsReported) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_TRUE(writeAll(fds[1], ""));
    ::close(fds[0]);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);  // as the service runs
    EXPECT_FALSE(writeAll(fds[1], "reader gone"));        // EPIPE
    std::signal(SIGPIPE, previous);
    ::close(fds[1]);
    EXPECT_FALSE(writeAll(fds[1], "closed"));  // EBADF
    const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_FALSE(writeAll(readOnly, "not for writing"));
    ::close(readOnly);
}

}  // namespace
}  // namespace coreml
