// The file check: stat for what is there, one open for whether it can be read.
#include "audio/AudioFileCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace coreml::AudioReader {

std::optional<FoundAudioFile> findAudioFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        // Nothing can be at a name longer than the system allows either.
        if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) return std::nullopt;
        throw std::runtime_error("cannot read audio file: " + std::string(std::strerror(error)));
    }
    FoundAudioFile found;
    found.path = path;
    found.isDirectory = S_ISDIR(status.st_mode);
    found.sizeBytes = static_cast<int64_t>(status.st_size);
    found.device = static_cast<uint64_t>(status.st_dev);
    found.inode = static_cast<uint64_t>(status.st_ino);
    if (found.isDirectory) return found;
    if (!S_ISREG(status.st_mode)) {
        const char* kind = S_ISFIFO(status.st_mode)   ? "a FIFO"
                           : S_ISCHR(status.st_mode)  ? "a character device"
                           : S_ISBLK(status.st_mode)  ? "a block device"
                           : S_ISSOCK(status.st_mode) ? "a socket"
                                                      : "a special file";
        throw std::runtime_error(std::string("not a regular file (") + kind + ")");
    }
    // The mode bits do not tell (root, access lists): opening does.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw std::runtime_error("cannot read audio file: " + std::string(std::strerror(errno)));
    ::close(fd);
    return found;
}

bool audioFileIsThere(const std::string& path) { return findAudioFile(path).has_value(); }

bool isSameFile(const FoundAudioFile& file) noexcept {
    struct stat status {};
    if (::stat(file.path.c_str(), &status) != 0) return false;
    return S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_dev) == file.device &&
           static_cast<uint64_t>(status.st_ino) == file.inode;
}

}  // namespace coreml::AudioReader
