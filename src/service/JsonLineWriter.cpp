#include "service/JsonLineWriter.h"

#include <poll.h>

#include <exception>
#include <string>

#include "base/Log.h"
#include "base/WriteAll.h"

namespace coreml {

void JsonLineWriter::send(const HelperResponse& response) noexcept {
    const std::lock_guard<std::mutex> guard(lock_);
    std::string text;
    try {
        text = encodeResponse(response);
    } catch (const std::exception& error) {
        logError(std::string("failed to encode response: ") + error.what());
        return;
    } catch (...) {
        logError("failed to encode response: unknown error");
        return;
    }
    // The LF goes out as a write of its own, right behind the text, still under the lock.
    if (writeAll(fd_, text)) {
        writeAll(fd_, "\n");
    }
}

bool JsonLineWriter::outputClosed() const noexcept {
    // With no events asked for, poll reports only POLLERR/POLLHUP/POLLNVAL, which a
    // pipe's writing end shows once its reader has gone.
    pollfd descriptor{fd_, 0, 0};
    return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace coreml
