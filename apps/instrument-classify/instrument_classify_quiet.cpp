/*
 * Silences descriptor 2 for the lifetime of an object while keeping a duplicate of it for the
 * tool's own text. savedFd_ is set only after the whole swap has worked, so a negative value means
 * there is nothing to restore.
 */
#include "instrument_classify_quiet.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace instrument_classify {

QuietStderr::QuietStderr(bool silence) {
    if (!silence) return;
    // Asking for 3 or above keeps the duplicate off the standard descriptors, and close-on-exec
    // keeps it out of programs started later.
    const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return;  // no spare descriptor: stay verbose rather than lose messages
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, 2) < 0) {
        if (devNull >= 0) ::close(devNull);
        ::close(saved);
        return;
    }
    ::close(devNull);
    savedFd_ = saved;
}

QuietStderr::~QuietStderr() {
    if (savedFd_ < 0) return;
    ::dup2(savedFd_, 2);
    ::close(savedFd_);
}

void QuietStderr::write(std::string_view text) const noexcept {
    const int fd = userFd();
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<size_t>(n);
    }
}

}  // namespace instrument_classify
