/*
 * Builds the progress text and draws it over itself on a terminal. ProgressBar keeps the last line
 * it built, so clear() can make way for other output and redraw() can restore the bar without new
 * numbers. Every drawing step first returns to the line start and erases what was there.
 */
#include "instrument_classify_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace instrument_classify {
namespace {

constexpr size_t barWidth = 24;
constexpr size_t minColumnsForBar = 20;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t codePoints(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !isContinuationByte(c); }));
}

// The last `keep` code points of `text`, with control characters shown as '?'.
std::string tail(const std::string& text, size_t keep) {
    size_t start = text.size();
    for (size_t kept = 0; start > 0 && kept < keep;) {
        --start;
        // Counts at the first byte of a character, so the cut does not fall inside a UTF-8
        // sequence.
        if (!isContinuationByte(text[start])) ++kept;
    }
    std::string result = text.substr(start);
    for (char& c : result) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return result;
}

}  // namespace

std::string renderProgressLine(size_t done, size_t total, size_t columns, const std::string& name) {
    const std::string count = std::to_string(done) + "/" + std::to_string(total);
    if (columns < minColumnsForBar) return count;

    // Multiplies before dividing to keep the fraction: 12 of 40 gives 288 / 40 = 7 marks. A total
    // of 0 shows a full bar and avoids a division by zero.
    const size_t filled = total == 0 ? barWidth : std::min(barWidth, done * barWidth / total);
    std::string line = "[" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "]  " + count;

    const size_t limit = columns - 1;
    if (name.empty() || line.size() + 2 >= limit) return line;
    // The check above keeps this subtraction from wrapping. With 80 columns and "12/40", 79 - 33 -
    // 2 leaves 44, so a longer name shows "..." and its last 41 characters.
    const size_t room = limit - line.size() - 2;
    const size_t length = codePoints(name);
    if (length <= room) return line + "  " + tail(name, length);
    if (room <= 3) return line;
    return line + "  ..." + tail(name, room - 3);
}

ProgressBar::ProgressBar(int fd, size_t total, bool enabled) : fd_(fd), total_(total), enabled_(enabled) {
    winsize size{};
    if (enabled_ && ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns_ = size.ws_col;
}

// Removes a bar still on screen when an exception ends the run early.
ProgressBar::~ProgressBar() { clear(); }

void ProgressBar::update(size_t done, const std::string& lastFile) {
    if (!enabled_) return;
    line_ = renderProgressLine(done, total_, columns_, lastFile);
    redraw();
}

void ProgressBar::clear() {
    if (!enabled_ || !shown_) return;
    write("\r\033[K");
    shown_ = false;
}

void ProgressBar::redraw() {
    if (!enabled_ || line_.empty()) return;
    write("\r\033[K" + line_);
    shown_ = true;
}

void ProgressBar::write(const std::string& text) {
    // One write per redraw keeps the line from flickering; a failing terminal is ignored.
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
        // An interrupted write is retried and a partial one goes on from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<size_t>(n);
    }
}

}  // namespace instrument_classify
