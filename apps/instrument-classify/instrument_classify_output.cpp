/*
 * Holds a descriptor open from construction until the single write that fills and closes it; a
 * negative descriptor marks an object with nothing left to close.
 */
#include "instrument_classify_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/WriteAll.h"

namespace instrument_classify {
namespace {

[[noreturn]] void failWrite(const std::string& path) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) failWrite(path_);
}

// The source gives up its descriptor, so its destructor does not close the one now held here.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(const std::string& text) {
    if (fd_ < 0) throw std::runtime_error("cannot write " + path_ + ": already written");
    if (!coreml::writeAll(fd_, text)) failWrite(path_);
    // Cleared before closing, so that the destructor does not close it again when the throw below
    // unwinds.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) failWrite(path_);
}

}  // namespace instrument_classify
