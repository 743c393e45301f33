/*
 * Leaves one plain line behind on Ctrl-C and then lets the signal end the process. The
 * InterruptNote constructor fills the file-level state before it installs the handler, fileDone
 * raises the count while files finish, and the handler reads both to build its line. The text is
 * assembled in a stack buffer and sent with write, because a signal can land in the middle of an
 * allocation or a stdio call.
 */
#include "instrument_classify_interrupt.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace instrument_classify {
namespace {

// State the handler reads: set before it is installed, counted with lock-free atomics.
std::atomic<size_t> filesDone{0};
size_t filesTotal = 0;
int noteFd = 2;
bool eraseProgressLine = false;
static_assert(std::atomic<size_t>::is_always_lock_free);

// Appends `text` to buffer[length..capacity); returns the new length.
size_t append(char* buffer, size_t length, size_t capacity, const char* text) noexcept {
    for (; *text != '\0' && length < capacity; ++text) buffer[length++] = *text;
    return length;
}

// Digits come out lowest first, so they are collected and copied backwards: 120 is stored as 0, 2,
// 1. The do-while lets zero print as "0".
size_t appendNumber(char* buffer, size_t length, size_t capacity, size_t value) noexcept {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0 && length < capacity) buffer[length++] = digits[--count];
    return length;
}

void writeWhole(int fd, const char* text, size_t length) noexcept {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

extern "C" void onInterrupt(int signalNumber) {
    const int savedErrno = errno;
    // Two 20-digit counts, the fixed words and the erase sequence come to 94 bytes, so nothing is
    // cut here.
    char line[160];
    size_t length = 0;
    if (eraseProgressLine) length = append(line, length, sizeof line, "\r\033[K");
    length += interruptLine(filesDone.load(), filesTotal, line + length, sizeof line - length);
    writeWhole(noteFd, line, length);
    errno = savedErrno;
    // End as the signal ends a process, so the shell sees an interrupted command.
    std::signal(signalNumber, SIG_DFL);
    // SIGINT is blocked while its handler runs, so the raised signal waits and takes the default
    // action once the handler returns.
    std::raise(signalNumber);
}

}  // namespace

// No terminating null is written, so callers must use the returned length.
size_t interruptLine(size_t done, size_t total, char* buffer, size_t capacity) noexcept {
    size_t length = append(buffer, 0, capacity, "instrument-classify: interrupted after ");
    length = appendNumber(buffer, length, capacity, done);
    length = append(buffer, length, capacity, " of ");
    length = appendNumber(buffer, length, capacity, total);
    length = append(buffer, length, capacity, total == 1 ? " file\n" : " files\n");
    return length;
}

InterruptNote::InterruptNote(int fd, size_t totalFiles, bool eraseLine) {
    filesDone = 0;
    filesTotal = totalFiles;
    noteFd = fd;
    eraseProgressLine = eraseLine;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_);
}

InterruptNote::~InterruptNote() { ::sigaction(SIGINT, &previous_, nullptr); }

void InterruptNote::fileDone() noexcept { filesDone.fetch_add(1); }

}  // namespace instrument_classify
