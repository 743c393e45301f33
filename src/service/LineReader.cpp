/*
 * Cuts a byte stream into lines on top of read(2). next() serves lines from the buffer while it
 * holds an LF and calls fill() only when it does not, so several lines arriving in one read are
 * handed out one call at a time.
 */
#include "service/LineReader.h"

#include <cerrno>
#include <string_view>

#include <unistd.h>

#include "base/Utf8.h"

namespace coreml {

namespace {

constexpr size_t kReadSize = 64 * 1024;

std::string asUtf8(std::string_view bytes) {
    return isValidUtf8(bytes) ? std::string(bytes) : replaceInvalidUtf8(bytes);
}

}  // namespace

std::optional<std::string> LineReader::next() {
    while (true) {
        const size_t newline = buffer_.find('\n', scanned_);
        if (newline != std::string::npos) {
            std::string_view line(buffer_.data() + lineStart_, newline - lineStart_);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lineStart_ = scanned_ = newline + 1;
            return asUtf8(line);
        }
        // Remembers how far the search got, so a line spanning many reads is not searched from its
        // start each time.
        scanned_ = buffer_.size();
        if (ended_) {
            if (lineStart_ == buffer_.size()) return std::nullopt;
            std::string_view line(buffer_.data() + lineStart_, buffer_.size() - lineStart_);
            lineStart_ = scanned_ = buffer_.size();
            return asUtf8(line);
        }
        // Drop the lines already handed out before the buffer grows.
        if (lineStart_ > 0) {
            buffer_.erase(0, lineStart_);
            scanned_ -= lineStart_;
            lineStart_ = 0;
        }
        // The loop runs once more after the end, to hand out an unterminated last line.
        if (!fill()) ended_ = true;
    }
}

bool LineReader::fill() {
    const size_t oldSize = buffer_.size();
    buffer_.resize(oldSize + kReadSize);
    while (true) {
        const ssize_t count = ::read(fd_, buffer_.data() + oldSize, kReadSize);
        if (count < 0 && errno == EINTR) continue;
        // Cuts off the unfilled part; at the end or on error the old size returns.
        buffer_.resize(oldSize + (count > 0 ? static_cast<size_t>(count) : 0));
        return count > 0;
    }
}

}  // namespace coreml
