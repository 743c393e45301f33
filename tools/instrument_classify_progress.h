// A one-line progress bar on a terminal, redrawn in place with a carriage return.
// Used from one thread only (the thread that collects the results).
#pragma once

#include <cstddef>
#include <string>

namespace instrument_classify {

// "[#####-----]  12/40  name": a bar, the count and the name of the last finished
// file, cut from the left ("...") so that the line has at most `columns` - 1
// characters and never wraps. Below 20 columns only the count is drawn.
std::string renderProgressLine(size_t done, size_t total, size_t columns, const std::string& name);

class ProgressBar {
public:
    // Draws on file descriptor `fd` (not owned) when `enabled`; otherwise every call
    // does nothing. The terminal width is read once, here (80 when unknown).
    ProgressBar(int fd, size_t total, bool enabled);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(size_t done, const std::string& lastFile);
    // Erases the bar so that other output can take the line; redraw() puts it back.
    void clear();
    void redraw();

private:
    void write(const std::string& text);

    int fd_;
    size_t total_;
    bool enabled_;
    size_t columns_ = 80;
    bool shown_ = false;
    std::string line_;
};

}  // namespace instrument_classify
