// JsonLineWriter: the one writer of response lines. send() encodes a response and
// writes the JSON text and then a single LF, as two write(2) calls on the output
// descriptor, all under one mutex, so lines from different threads never
// interleave and each is readable as soon as send() returns (no buffering).
//
// A response that cannot be encoded (a NaN or infinite float) is not written;
// logError reports "failed to encode response: " and the reason instead. A failing
// descriptor (the host has closed its end) is ignored. Thread-safe; never throws.
#pragma once

#include <mutex>

#include <unistd.h>

#include "service/Protocol.h"

namespace coreml {

class JsonLineWriter {
public:
    // `fd` is not owned; it defaults to standard output.
    explicit JsonLineWriter(int fd = STDOUT_FILENO) noexcept : fd_(fd) {}

    JsonLineWriter(const JsonLineWriter&) = delete;
    JsonLineWriter& operator=(const JsonLineWriter&) = delete;

    void send(const HelperResponse& response) noexcept;

    // True once nobody can read the output any more (the reading end of the pipe
    // is closed); false for files and terminals.
    bool outputClosed() const noexcept;

private:
    int fd_;
    std::mutex lock_;
};

}  // namespace coreml
