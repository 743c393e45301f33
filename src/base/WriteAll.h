// Unbuffered output to a file descriptor, shared by the response writer and the log.
#pragma once

#include <string_view>

namespace coreml {

// Hands `bytes` to write(2) on `fd`: one call when the kernel takes it all (a pipe
// takes up to PIPE_BUF bytes atomically), more for the rest after a partial write
// or EINTR. Returns false when the descriptor fails (EPIPE after the reader has
// gone, EBADF, ...); the caller decides whether that matters. Never throws.
bool writeAll(int fd, std::string_view bytes) noexcept;

}  // namespace coreml
