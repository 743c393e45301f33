/*
 * Loops over write(2) until the kernel has taken every byte, resuming after a partial write; empty
 * input succeeds without a call.
 */
#include "base/WriteAll.h"

#include <cerrno>

#include <unistd.h>

namespace coreml {

bool writeAll(int fd, std::string_view bytes) noexcept {
    const char* data = bytes.data();
    size_t remaining = bytes.size();
    while (remaining > 0) {
        const ssize_t written = ::write(fd, data, remaining);
        if (written < 0) {
            // Nothing was written, so the same range is retried.
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        remaining -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace coreml
