// Captures what the process writes to file descriptor 2 (the diagnostic log)
// while an object of this class lives: fd 2 is pointed at a temporary file and
// restored by stop() or the destructor. One capture at a time per process.
#pragma once

#include <string>
#include <vector>

namespace coreml::testing {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far (readable while capturing).
    std::string text() const;
    // Restores fd 2 and returns the captured lines without their LF.
    std::vector<std::string> stop();

private:
    int savedFd_ = -1;
    int fileFd_ = -1;
};

// The lines that begin with `prefix`.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix);

}  // namespace coreml::testing
