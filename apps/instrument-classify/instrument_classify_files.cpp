#include "instrument_classify_files.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace instrument_classify {
namespace {

constexpr std::array<std::string_view, 18> audioExtensions = {"wav",  "wave", "aif", "aiff", "aifc", "caf",
                                                              "flac", "mp3",  "m4a", "aac",  "mp4",  "ogg",
                                                              "oga",  "opus", "wma", "alac", "webm", "mka"};

bool isHidden(const fs::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && name[0] == '.';
}

std::vector<std::string> audioFilesUnder(const fs::path& folder) {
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
        if (entry.is_regular_file(ec) && hasAudioExtension(entry.path())) {
            found.push_back(entry.path().string());
        }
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
    return std::find(audioExtensions.begin(), audioExtensions.end(), extension) != audioExtensions.end();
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
        const std::vector<std::string> found = audioFilesUnder(input);
        if (found.empty()) result.foldersWithoutAudio.push_back(input);
        for (const std::string& file : found) add(file);
    }
    return result;
}

ModelLocation defaultModelLocation(const fs::path& executablePath, const fs::path& sourceTreeModelDir) {
    const fs::path besideExecutable =
        (executablePath.parent_path() / ".." / "models" / "instrument-family").lexically_normal();
    std::error_code ec;
    if (fs::is_directory(besideExecutable, ec)) return {besideExecutable, "next to the executable"};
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
