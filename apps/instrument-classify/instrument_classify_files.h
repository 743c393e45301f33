// File discovery and model location for instrument-classify.
//
// collectInputFiles turns the command-line inputs into the list of files to
// classify: a file is taken as given (whatever its name; a missing one fails later
// with the classifier's own message), a folder is searched recursively for audio
// files by extension. Reads the file system only; callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace instrument_classify {

// True when the file name ends in one of the audio extensions listed in --help
// (wav, flac, mp3, ...), compared without regard to letter case.
bool hasAudioExtension(const std::filesystem::path& path);

struct InputFiles {
    // In input order; each folder's files sorted by path. A file reached twice
    // (named and inside a named folder) is listed once, at its first place.
    std::vector<std::string> files;
    // Folders that held no audio file, for a note to the user.
    std::vector<std::string> foldersWithoutAudio;
};

// Folders are walked recursively without following symbolic links to folders;
// hidden entries (name starting with '.') and unreadable folders are skipped.
// Paths keep the form the user typed: "clips" gives "clips/a.wav".
InputFiles collectInputFiles(const std::vector<std::string>& inputs);

struct ModelLocation {
    std::filesystem::path path;
    std::string origin;  // "next to the executable", "source tree" or "not found"
};

// The default model directory: ../models/instrument-family beside the executable
// when that folder exists, else `sourceTreeModelDir` (compiled in) when it exists;
// otherwise "not found" with the executable-relative path.
ModelLocation defaultModelLocation(const std::filesystem::path& executablePath,
                                   const std::filesystem::path& sourceTreeModelDir);

// The running executable's path (/proc/self/exe), or `argv0` when that is unreadable.
std::filesystem::path currentExecutablePath(const char* argv0);

}  // namespace instrument_classify
