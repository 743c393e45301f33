// Keeps the classifier's diagnostics off the user's terminal.
//
// The core writes its diagnostic lines ("[coreml-helper] ...") straight to file
// descriptor 2, and the decoder and model libraries write their own warnings
// there too. While a QuietStderr with `silence` set is alive, descriptor 2 points
// at /dev/null and the tool's own messages and progress bar go to userFd(), a
// duplicate of the original stderr. The destructor puts descriptor 2 back.
// Create it once, on the main thread, before any worker starts.
#pragma once

#include <string_view>

namespace instrument_classify {

class QuietStderr {
public:
    explicit QuietStderr(bool silence);
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

    // Where the tool's own messages go: the original stderr in every case.
    int userFd() const noexcept { return savedFd_ >= 0 ? savedFd_ : 2; }

    // Writes `text` whole to userFd(); errors are ignored.
    void write(std::string_view text) const noexcept;

private:
    int savedFd_ = -1;
};

}  // namespace instrument_classify
