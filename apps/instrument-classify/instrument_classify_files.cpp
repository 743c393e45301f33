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

// The audio files under `folder`, sorted; `skipped` counts the other visible files.
std::vector<std::string> audioFilesUnder(const fs::path& folder, size_t& skipped) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        if (isHidden(entry.path())) {
            if (entry.is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        // is_regular_file follows a symbolic link to a file; links to folders are not
        // entered (the iterator does not follow them), which also rules out cycles.
        if (!entry.is_regular_file(ec)) continue;
        if (hasAudioExtension(entry.path()))
            found.push_back(entry.path().string());
        else
            ++skipped;
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

bool hasAudioExtension(const fs::path& path) {
    std::string extension = path.extension().string();
    if (extension.size() < 2) return false;
    extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return std::ranges::find(audioExtensions, extension) != std::ranges::end(audioExtensions);
}

InputFiles collectInputFiles(const std::vector<std::string>& inputs) {
    InputFiles result;
    std::set<fs::path> seen;  // lexically normalised, so "a/./b.wav" and "a/b.wav" meet
    auto add = [&](const std::string& file) {
        if (seen.insert(fs::path(file).lexically_normal()).second) result.files.push_back(file);
    };
    for (const std::string& input : inputs) {
        std::error_code ec;
        if (!fs::is_directory(input, ec)) {
            add(input);
            continue;
        }
        const std::vector<std::string> found = audioFilesUnder(input, result.skippedNotAudio);
        if (found.empty()) result.foldersWithoutAudio.push_back(input);
        for (const std::string& file : found) add(file);
    }
    return result;
}

StandardInputCopy::StandardInputCopy(int fd) {
    if (::isatty(fd)) throw std::runtime_error("standard input is a terminal: pipe audio into it");
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "instrument-classify-stdin-XXXXXX").string();
    if (ec) pattern = "/tmp/instrument-classify-stdin-XXXXXX";
    const int out = ::mkstemp(pattern.data());
    if (out < 0) throw std::runtime_error("cannot copy standard input: " + std::string(std::strerror(errno)));
    path_ = pattern;
    std::vector<char> buffer(size_t{1} << 16);
    std::string failure;
    while (failure.empty()) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = "cannot read standard input: " + std::string(std::strerror(errno));
        if (n <= 0) break;
        for (ssize_t written = 0; written < n && failure.empty();) {
            const ssize_t w = ::write(out, buffer.data() + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) failure = "cannot copy standard input: " + std::string(std::strerror(errno));
            written += std::max<ssize_t>(w, 0);
        }
    }
    if (::close(out) != 0 && failure.empty()) {
        failure = "cannot copy standard input: " + std::string(std::strerror(errno));
    }
    if (!failure.empty()) {
        ::unlink(path_.c_str());
        throw std::runtime_error(failure);
    }
}

StandardInputCopy::~StandardInputCopy() { ::unlink(path_.c_str()); }

ModelLocation defaultModelLocation(const fs::path& executablePath, const fs::path& sourceTreeModelDir,
                                   const fs::path& installedModelDir) {
    const fs::path prefix = executablePath.parent_path() / "..";
    const fs::path besideExecutable = (prefix / "models" / "instrument-family").lexically_normal();
    std::error_code ec;
    if (fs::is_directory(besideExecutable, ec)) return {besideExecutable, "next to the executable"};
    if (!installedModelDir.empty()) {
        const fs::path installed = (prefix / installedModelDir).lexically_normal();
        if (fs::is_directory(installed, ec)) return {installed, "installed"};
    }
    if (!sourceTreeModelDir.empty() && fs::is_directory(sourceTreeModelDir, ec)) {
        return {sourceTreeModelDir, "source tree"};
    }
    return {besideExecutable, "not found"};
}

fs::path currentExecutablePath(const char* argv0) {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !path.empty()) return path;
    return fs::absolute(argv0 ? argv0 : "", ec);
}

}  // namespace instrument_classify
