/*
 * Finds the audio files behind the inputs, copies a descriptor's stream into a temporary file, and
 * locates the model folder from the executable's path. collectInputFiles walks folders through
 * addAudioFilesUnder, which records a folder it cannot list and goes on with the others.
 * StandardInputCopy owns its temporary file from construction to destruction.
 * currentExecutablePath yields the kind of path defaultModelLocation starts from.
 */
#include "instrument_classify_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace instrument_classify {
namespace {

// Containers and raw streams FFmpeg demuxes that carry audio, video containers
// included (their first audio stream is classified). Image, subtitle and playlist
// formats are left out: FFmpeg reads some of them, but they hold no sound.
constexpr std::string_view audioExtensions[] = {
    "3g2",  "3gp", "aa",  "aac", "aax", "ac3", "adts", "aif",  "aifc", "aiff", "alac", "amr", "ape",  "asf",  "au",
    "avi",  "awb", "caf", "dff", "dsf", "dts", "eac3", "ec3",  "f4a",  "f4v",  "flac", "flv", "gsm",  "m2a",  "m2ts",
    "m4a",  "m4b", "m4r", "m4v", "mka", "mkv", "mov",  "mp1",  "mp2",  "mp3",  "mp4",  "mpa", "mpc",  "mpeg", "mpg",
    "mpga", "mts", "oga", "ogg", "ogv", "ogx", "opus", "qt",   "ra",   "rf64", "rm",   "sln", "snd",  "spx",  "tak",
    "ts",   "tta", "voc", "vob", "w64", "wav", "wave", "weba", "webm", "wma",  "wmv",  "wv",  "xwma",
};

bool isHidden(const fs::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && name[0] == '.';
}

// Adds the audio files under `folder` to `found`; `skipped` counts the other visible
// files, `unreadable` the folders that cannot be listed, with the reason.
void addAudioFilesUnder(const fs::path& folder, std::vector<std::string>& found, size_t& skipped,
                        std::vector<UnreadableFolder>& unreadable) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        unreadable.push_back({folder.string(), ec.message()});
        return;
    }
    std::vector<fs::path> subfolders;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        // Applies to entries met during the walk, folders included; a hidden folder named as an
        // input is still searched.
        if (isHidden(entry.path())) continue;
        // Links to folders are not entered, which also rules out cycles; is_regular_file
        // follows a symbolic link to a file.
        std::error_code typeError;
        if (entry.is_directory(typeError) && !entry.is_symlink(typeError)) {
            subfolders.push_back(entry.path());
            continue;
        }
        // Links to folders, dangling links, sockets and devices end here and are not counted as
        // skipped.
        if (!entry.is_regular_file(typeError)) continue;
        if (hasAudioExtension(entry.path()))
            found.push_back(entry.path().string());
        else
            ++skipped;
    }
    // A failed increment ends the loop early. The files found before it are kept, and the folder
    // is reported as unreadable too.
    if (ec) unreadable.push_back({folder.string(), ec.message()});
    for (const fs::path& subfolder : subfolders) addAudioFilesUnder(subfolder, found, skipped, unreadable);
}

}  // namespace

bool hasAudioExtension(const fs::path& path) {
    std::string extension = path.extension().string();
    // extension() includes the dot, so this turns away both "song" (empty) and "song." (just the
    // dot). "song.MP3" goes on as "mp3".
    if (extension.size() < 2) return false;
    extension.erase(0, 1);
    // Only A to Z are changed, so the result does not depend on the locale.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return std::ranges::find(audioExtensions, extension) != std::ranges::end(audioExtensions);
}

InputFiles collectInputFiles(const std::vector<std::string>& inputs) {
    InputFiles result;
    std::set<fs::path> seen;  // lexically normalised, so "a/./b.wav" and "a/b.wav" meet
    // The first spelling given is the one kept in the result; later paths with the same normal
    // form are dropped.
    auto add = [&](const std::string& file) {
        if (seen.insert(fs::path(file).lexically_normal()).second) result.files.push_back(file);
    };
    for (const std::string& input : inputs) {
        std::error_code ec;
        // An input that is not a folder is taken as given, even if it is missing or has an
        // unlisted extension; the extension filter applies only inside folders.
        if (!fs::is_directory(input, ec)) {
            add(input);
            continue;
        }
        std::vector<std::string> found;
        const size_t unreadableBefore = result.unreadableFolders.size();
        addAudioFilesUnder(input, found, result.skippedNotAudio, result.unreadableFolders);
        // Directory listings come in no particular order; sorting makes the order repeatable. It
        // covers one input at a time, so the inputs themselves stay in command-line order.
        std::sort(found.begin(), found.end());
        // A folder counts as having no audio only if everything under it could be listed;
        // otherwise the missing files may be in an unreadable part.
        if (found.empty() && result.unreadableFolders.size() == unreadableBefore) {
            result.foldersWithoutAudio.push_back(input);
        }
        for (const std::string& file : found) add(file);
    }
    return result;
}

StandardInputCopy::StandardInputCopy(int fd, const std::string& name, long long maxBytes) {
    if (::isatty(fd)) throw std::runtime_error(name + " is a terminal: pipe audio into it");
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "instrument-classify-stdin-XXXXXX").string();
    if (ec) pattern = "/tmp/instrument-classify-stdin-XXXXXX";
    // mkstemp replaces the X characters in pattern with the name it chose, so path_ can be set
    // only after this call.
    const int out = ::mkstemp(pattern.data());
    if (out < 0) throw std::runtime_error("cannot copy " + name + ": " + std::string(std::strerror(errno)));
    path_ = pattern;
    std::vector<char> buffer(size_t{1} << 16);
    std::string failure;
    long long copied = 0;
    while (failure.empty()) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = "cannot read " + name + ": " + std::string(std::strerror(errno));
        if (n <= 0) break;
        copied += n;
        // Checked before writing, so the copy never grows past maxBytes. With a limit of 100,
        // exactly 100 bytes are accepted and the 101st ends the copy.
        if (copied > maxBytes) {
            failure = name + " holds more than " + std::to_string(maxBytes) + " bytes: not classified";
            break;
        }
        // write may take fewer bytes than offered: if it takes 40000 of 65536, the next round
        // offers the remaining 25536 from there.
        for (ssize_t written = 0; written < n && failure.empty();) {
            const ssize_t w = ::write(out, buffer.data() + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) failure = "cannot copy " + name + ": " + std::string(std::strerror(errno));
            written += std::max<ssize_t>(w, 0);
        }
    }
    // close comes first in the condition so that it runs after a failure too. It can report a
    // write error that surfaced late, but does not replace an earlier reason.
    if (::close(out) != 0 && failure.empty()) {
        failure = "cannot copy " + name + ": " + std::string(std::strerror(errno));
    }
    // The destructor will not run after a throw from here, so the partial copy has to be removed
    // now.
    if (!failure.empty()) {
        ::unlink(path_.c_str());
        throw std::runtime_error(failure);
    }
}

StandardInputCopy::~StandardInputCopy() { ::unlink(path_.c_str()); }

// The first folder that exists wins: beside the executable, then installed, then the source tree.
// For "/opt/x/bin/tool" the first candidate is "/opt/x/models/instrument-family". When none exists
// that same path is returned as "not found", so the result still names a place.
ModelLocation defaultModelLocation(const fs::path& executablePath, const fs::path& sourceTreeModelDir,
                                   const fs::path& installedModelDir) {
    const fs::path prefix = executablePath.parent_path() / "..";
    const fs::path besideExecutable = (prefix / "models" / "instrument-family").lexically_normal();
    std::error_code ec;
    if (fs::is_directory(besideExecutable, ec)) return {besideExecutable, "next to the executable"};
    if (!installedModelDir.empty()) {
        // An absolute installedModelDir replaces the prefix, as the path operator defines; a
        // relative one is resolved against it.
        const fs::path installed = (prefix / installedModelDir).lexically_normal();
        if (fs::is_directory(installed, ec)) return {installed, "installed"};
    }
    if (!sourceTreeModelDir.empty() && fs::is_directory(sourceTreeModelDir, ec)) {
        return {sourceTreeModelDir, "source tree"};
    }
    return {besideExecutable, "not found"};
}

// On Linux the link names the running binary however it was started. Where it cannot be read,
// argv0 is resolved against the current directory, with a null argv0 treated as empty.
fs::path currentExecutablePath(const char* argv0) {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !path.empty()) return path;
    return fs::absolute(argv0 ? argv0 : "", ec);
}

}  // namespace instrument_classify
