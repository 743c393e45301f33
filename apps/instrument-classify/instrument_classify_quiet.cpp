#include "instrument_classify_quiet.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/WriteAll.h"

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
    // A failing stderr has nowhere to report to.
    (void)coreml::writeAll(userFd(), text);
}

}  // namespace instrument_classify
