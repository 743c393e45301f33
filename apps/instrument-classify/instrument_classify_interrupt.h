// What the tool leaves behind when the user presses Ctrl-C: the progress line erased
// and one plain line on the user's stderr, "instrument-classify: interrupted after N
// of M files" (N: files whose results were printed), after which the process ends as
// SIGINT ends it. Rows already printed stay whole: each is written in one piece.
#pragma once

#include <signal.h>

#include <cstddef>

namespace instrument_classify {

// The line for `done` of `total` files, LF-terminated, into `buffer`; returns its
// length (cut to `capacity`). Async-signal-safe: no allocation, no locale.
size_t interruptLine(size_t done, size_t total, char* buffer, size_t capacity) noexcept;

class InterruptNote {
public:
    // Installs the SIGINT handler, which writes to `fd` (not owned); `eraseLine` when a
    // progress line may be on show there. One at a time in the process; create it on
    // the main thread before any worker starts.
    InterruptNote(int fd, size_t totalFiles, bool eraseLine);
    // Puts the previous handler back.
    ~InterruptNote();
    InterruptNote(const InterruptNote&) = delete;
    InterruptNote& operator=(const InterruptNote&) = delete;

    // One more file's result printed. From any thread.
    void fileDone() noexcept;

private:
    struct sigaction previous_ {};
};

}  // namespace instrument_classify
