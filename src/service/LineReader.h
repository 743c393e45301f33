// LineReader: splits the bytes of a file descriptor into request lines.
//
// A line ends at LF; a CR right before the LF is dropped with it; a last line
// without LF still counts. Byte sequences that are not UTF-8 come back as U+FFFD.
// Lines have no length limit: the buffer grows with the longest line. A read
// error counts as the end of input. Not thread-safe; the fd is not owned.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace coreml {

class LineReader {
public:
    explicit LineReader(int fd) noexcept : fd_(fd) {}

    // The next line without its terminator, or nullopt at the end of input.
    std::optional<std::string> next();

private:
    // Appends what one read(2) returns; false at end of input or on error.
    bool fill();

    int fd_;
    std::string buffer_;
    size_t lineStart_ = 0;  // first byte of the line being assembled
    size_t scanned_ = 0;    // bytes before this are known not to be LF
    bool ended_ = false;
};

}  // namespace coreml
