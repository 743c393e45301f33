// File discovery and model location for instrument-classify.
//
// collectInputFiles turns the command-line inputs into the list of files to
// classify: a file is taken as given (whatever its name; a missing one fails later
// with the classifier's own message; "-" is standard input), a folder is searched
// recursively for audio files by extension. Reads the file system only; callable from
// any thread. StandardInputCopy makes standard input a file the classifier can read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace instrument_classify {

// True when the file name ends in an extension of a container FFmpeg reads audio
// from (wav, flac, mp3, m4b, mkv, mov, webm, ...; see --help), compared without regard
// to letter case.
bool hasAudioExtension(const std::filesystem::path& path);

// A folder that could not be listed, with the reason ("Permission denied").
struct UnreadableFolder {
    std::string folder;
    std::string reason;
};

struct InputFiles {
    // In input order; each folder's files sorted by path. A file reached twice
    // (named and inside a named folder) is listed once, at its first place.
    std::vector<std::string> files;
    // Folders that held no audio file, for a note to the user.
    std::vector<std::string> foldersWithoutAudio;
    // Visible files inside the folders that were left out as not audio (by extension).
    size_t skippedNotAudio = 0;
    // Folders (named or inside named ones) that could not be listed, in walk order.
    std::vector<UnreadableFolder> unreadableFolders;
};

// Folders are walked recursively without following symbolic links to folders;
// hidden entries (name starting with '.') are skipped, unreadable folders are listed.
// Paths keep the form the user typed: "clips" gives "clips/a.wav".
InputFiles collectInputFiles(const std::vector<std::string>& inputs);

// The input that names standard input.
inline constexpr const char* standardInputName = "-";

// The most a stream (standard input, a FIFO) is copied for classifying: 4 GiB, far
// beyond any song, so that an endless one (/dev/zero) ends in an error, not a full disk.
inline constexpr long long maxStreamCopyBytes = 4LL << 30;

// A stream (standard input, a FIFO) copied into a temporary file, so that the decoder
// reads it like any file (it opens regular files only). The file is removed by the
// destructor.
class StandardInputCopy {
public:
    // Copies `fd` to its end; `name` says what it is in messages ("standard input").
    // Throws std::runtime_error when `fd` is a terminal (no audio is piped in), the
    // stream holds more than `maxBytes` ("NAME holds more than MAX bytes: not classified") or
    // the copy cannot be written.
    explicit StandardInputCopy(int fd, const std::string& name = "standard input",
                               long long maxBytes = maxStreamCopyBytes);
    ~StandardInputCopy();
    StandardInputCopy(const StandardInputCopy&) = delete;
    StandardInputCopy& operator=(const StandardInputCopy&) = delete;

    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

struct ModelLocation {
    std::filesystem::path path;
    std::string origin;  // "next to the executable", "installed", "source tree" or "not found"
};

// The default model directory, the first folder of these that exists:
// ../models/instrument-family beside the executable (a build tree or a copied
// tree), `installedModelDir` under the executable's prefix (bin/.., where
// `cmake --install` puts the model; relative, e.g. share/coreml-helper/models/
// instrument-family; none when empty), `sourceTreeModelDir` (compiled in);
// otherwise "not found" with the executable-relative path.
ModelLocation defaultModelLocation(const std::filesystem::path& executablePath,
                                   const std::filesystem::path& sourceTreeModelDir,
                                   const std::filesystem::path& installedModelDir = {});

// The running executable's path (/proc/self/exe), or `argv0` when that is unreadable.
std::filesystem::path currentExecutablePath(const char* argv0);

}  // namespace instrument_classify
