// The file check: whether a path names a file the audio reader can read, told without
// blocking and without reading it, and what the check saw, so that the decoder that
// opens the file next need not look again. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace coreml::AudioReader {

// What findAudioFile saw at a path: a regular file (or a folder, which opening
// refuses), and which one, so that a later reopening can tell it is still the same.
struct FoundAudioFile {
    std::string path;
    bool isDirectory = false;
    int64_t sizeBytes = 0;
    uint64_t device = 0;  // st_dev and st_ino of the file checked
    uint64_t inode = 0;
};

// The file a reader can read at `path`: nullopt when nothing is there (or a folder
// on the way is missing, or a name is too long to exist). Throws std::runtime_error
// "cannot read audio file: Permission denied" when something is there that cannot be
// read or reached (and "cannot read audio file: REASON" for other failures of the
// test), and "not a regular file (a FIFO)" (a character device, a block device, a
// socket) for a special file, which could feed the decoder without end. A folder
// counts as there (opening it says "Is a directory"). Never blocks on a FIFO.
std::optional<FoundAudioFile> findAudioFile(const std::string& path);

// Whether findAudioFile finds a file at `path`; the same errors.
bool audioFileIsThere(const std::string& path);

// Whether `file.path` still names the very file `file` describes (same device and
// inode, still a regular file); false when it is gone or replaced. Never throws.
bool isSameFile(const FoundAudioFile& file) noexcept;

}  // namespace coreml::AudioReader
