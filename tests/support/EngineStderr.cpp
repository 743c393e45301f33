/*
 * Redirects file descriptor 2 into an unlinked temporary file and reads the text back, whole or as
 * lines. The constructor keeps a duplicate of the old descriptor, which `stop` puts back.
 */
#include "support/EngineStderr.h"
#include "support/ServiceProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace coreml::testing {

StderrCapture::StderrCapture() {
    char name[] = "/tmp/engine-stderr-XXXXXX";
    fileFd_ = ::mkstemp(name);
    if (fileFd_ < 0) throw std::runtime_error("cannot create stderr capture file");
    ::unlink(name);
    // Text still buffered in `stderr` must reach the old target before the switch.
    std::fflush(stderr);
    savedFd_ = ::dup(2);
    ::dup2(fileFd_, 2);
}

StderrCapture::~StderrCapture() {
    stop();
    if (fileFd_ >= 0) ::close(fileFd_);
}

std::string StderrCapture::text() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // pread takes its own offset, so reading mid-capture leaves the file position used by
        // writes to fd 2 alone.
        const ssize_t n = ::pread(fileFd_, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

std::vector<std::string> StderrCapture::stop() {
    if (savedFd_ >= 0) {
        std::fflush(stderr);
        ::dup2(savedFd_, 2);
        ::close(savedFd_);
        // Marks fd 2 as restored: a second `stop`, or the destructor's, only reads the text again.
        savedFd_ = -1;
    }
    return splitLines(text());
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> matching;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) matching.push_back(line);
    }
    return matching;
}

}  // namespace coreml::testing
