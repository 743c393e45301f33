// A file that a run writes besides its rows on stdout (a picture, a label track):
// created when the run starts, so that a path that cannot be written fails before any
// file is classified, and written whole once its content is known. One thread.
#pragma once

#include <string>

namespace instrument_classify {

class OutputFile {
public:
    // Creates or truncates `path`. Throws std::runtime_error "cannot write PATH: REASON".
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes `text` as the file's content and closes it; throws like the constructor.
    void write(const std::string& text);

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace instrument_classify
