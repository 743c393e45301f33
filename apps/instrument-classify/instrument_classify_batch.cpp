/*
 * Supplies the inputs of a batch run and keeps the results file that lets it be resumed.
 * selectBatchFiles narrows the input first by shard, then by what a ResumeLog already answers.
 * Both steps see a path only in its normalPath form, so they agree on which spellings are one
 * file. The ResumeLog constructor works in a fixed order: open, lock, read, judge the complete
 * lines, then cut an unfinished tail. append relies on that, since it writes at the file's end
 * without looking.
 */
#include "instrument_classify_batch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/WriteAll.h"
#include "instrument_classify_format.h"
#include "instrument_classify_names.h"

namespace instrument_classify {
namespace {

// Purely textual: "a/./b.wav" becomes "a/b.wav", but the disk is not consulted, so a relative and
// an absolute path to one file stay different. Changing this form would move files between shards
// and lose matches with earlier results.
std::string normalPath(const std::string& file) { return std::filesystem::path(file).lexically_normal().string(); }

// The whole text must be the number: "4x" fails because ptr stops early, "99999999999" because it
// overflows int. "-1" does parse, so the caller has to check the range.
std::optional<int> wholeNumber(std::string_view text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// A NUL in a line-separated list would end the name the system sees there and name
// another file: the list is refused instead.
std::vector<std::string> linesOf(std::istream& in, bool nulSeparated, const std::string& listPath) {
    std::vector<std::string> lines;
    size_t lineNumber = 0;
    for (std::string line; std::getline(in, line, nulSeparated ? '\0' : '\n');) {
        ++lineNumber;
        if (!nulSeparated && line.find('\0') != std::string::npos) {
            throw std::runtime_error("cannot read file list " + listPath + ": line " + std::to_string(lineNumber) +
                                     " holds a NUL character (-0 reads NUL-separated lists)");
        }
        // Only one CR is dropped, and only in line mode; a NUL-separated entry may really end in
        // CR.
        if (!nulSeparated && !line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

// For system errors. refuseResume below is for a file whose content or kind is wrong; its
// ResumeRefused derives from std::runtime_error, so a caller telling them apart must catch
// ResumeRefused first.
[[noreturn]] void failResume(const std::string& path, const std::string& reason) {
    throw std::runtime_error("cannot resume " + path + ": " + reason);
}

[[noreturn]] void refuseResume(const std::string& path, const std::string& reason) {
    throw ResumeRefused("cannot resume " + path + ": " + reason);
}

[[noreturn]] void refuseLine(const std::string& path, size_t lineNumber) {
    refuseResume(path, "it is not a results file of instrument-classify (line " + std::to_string(lineNumber) +
                           " is not one of its lines)");
}

// The file a results line answers: its "file" text, or the bytes of {"bytes": BASE64}.
std::optional<std::string> fileOfLine(const nlohmann::json& line) {
    const auto file = line.find("file");
    if (file == line.end()) return std::nullopt;
    if (file->is_string()) return file->get<std::string>();
    if (file->is_object() && file->size() == 1 && file->contains(fileBytesKey) && (*file)[fileBytesKey].is_string()) {
        return base64Decode((*file)[fileBytesKey].get<std::string>());
    }
    return std::nullopt;
}

}  // namespace

std::optional<Shard> parseShard(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::optional<int> index = wholeNumber(text.substr(0, slash));
    const std::optional<int> count = wholeNumber(text.substr(slash + 1));
    // "3/4" passes and "4/4" does not. "1/2/3" fails earlier, since the count text is then "2/3".
    // A count of at least 1 also keeps the modulo in inShard from dividing by zero.
    if (!index || !count || *count < 1 || *count > maxShardCount || *index < 0 || *index >= *count) {
        return std::nullopt;
    }
    return Shard{*index, *count};
}

bool inShard(const std::string& file, const Shard& shard) {
    // FNV-1a: fixed by its definition, so every machine and build splits alike.
    uint64_t hash = 14695981039346656037ULL;
    // The bytes are taken as unsigned: a negative char would be sign-extended into the upper bits
    // of the hash, and names outside ASCII would split differently where char is signed.
    for (const unsigned char byte : normalPath(file)) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    return hash % static_cast<uint64_t>(shard.count) == static_cast<uint64_t>(shard.index);
}

std::vector<std::string> readFileList(const std::string& listPath, bool nulSeparated) {
    if (listPath == "-") return linesOf(std::cin, nulSeparated, listPath);
    std::ifstream in(listPath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read file list " + listPath + ": " + std::strerror(errno));
    std::vector<std::string> lines = linesOf(in, nulSeparated, listPath);
    // getline stops the same way at the end and at a read error; without this check a list cut
    // short would pass for a complete one.
    if (in.bad()) throw std::runtime_error("cannot read file list " + listPath + ": read error");
    return lines;
}

ResumeLog::ResumeLog(const std::string& path, const std::optional<ModelIdentity>& model) : path_(path) {
    struct stat before {};
    // Judged before opening, because opening a device or pipe can have effects of its own. A path
    // that does not exist falls through to open, which creates it; fstat below then judges what
    // was really opened.
    if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) refuseResume(path, "not a regular file");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd_ < 0) failResume(path, std::strerror(errno));
    // The destructor does not run for an object whose constructor throws, so the handler at the
    // end closes the descriptor, which also gives up the lock.
    try {
        struct stat opened {};
        if (::fstat(fd_, &opened) != 0) failResume(path, std::strerror(errno));
        if (!S_ISREG(opened.st_mode)) refuseResume(path, "not a regular file");
        // Taken before reading, so no other run holding to this lock can append between the read
        // and the cut below. LOCK_NB makes a second run fail at once instead of waiting.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            failResume(path, errno == EWOULDBLOCK ? "another run is appending to it" : std::strerror(errno));
        }
        std::string text;
        char buffer[1 << 16];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) failResume(path, std::strerror(errno));
            if (got == 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
        // Offset just past the last LF, or 0 without one. For the text "a", LF, "bc" it is 2: the
        // loop judges "a", and "bc" is the unfinished tail.
        const size_t complete = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
        size_t lineNumber = 0;
        for (size_t start = 0; start < complete;) {
            const size_t end = text.find('\n', start);
            ++lineNumber;
            // With exceptions off, bad JSON gives a discarded value that is not an object, so it
            // ends in refuseLine with its line number. An empty line is refused the same way.
            const nlohmann::json line =
                nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                      text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            start = end + 1;
            const std::optional<std::string> file = line.is_object() ? fileOfLine(line) : std::nullopt;
            const auto ok = file ? line.find("ok") : line.end();
            if (!file || ok == line.end() || !ok->is_boolean()) refuseLine(path, lineNumber);
            if (model) {
                const auto other = line.find("model");
                // A line without a model hash is accepted; a hash that is present must be text and
                // equal to this run's.
                const nlohmann::json* hash =
                    other != line.end() && other->is_object() && other->contains("hash") ? &other->at("hash") : nullptr;
                if (hash != nullptr && !hash->is_string()) refuseLine(path, lineNumber);
                if (hash != nullptr && *hash != model->hash) {
                    const auto folder = other->find("folder");
                    const ModelIdentity earlier{
                        folder != other->end() && folder->is_string() ? folder->get<std::string>() : "?",
                        hash->get<std::string>()};
                    refuseResume(path, "it holds results of the model " + describeModel(earlier) + ", not of " +
                                           describeModel(*model));
                }
            }
            // A later line for the same path replaces the earlier one, so a failure followed by a
            // success counts as a success.
            okByFile_[normalPath(*file)] = *ok == true;
        }
        // Everything is judged before anything is cut: a file that is not ours stays whole.
        const std::string_view cut = std::string_view(text).substr(complete);
        // Compares as many bytes as both have: a short tail must be the beginning of
        // jsonLineStart, a longer one must begin with all of it. An empty tail passes, and nothing
        // is cut.
        if (!jsonLineStart.starts_with(cut.substr(0, jsonLineStart.size()))) {
            refuseResume(path,
                         "it is not a results file of instrument-classify (its last line is not one of its lines)");
        }
        if (complete < text.size() && ::ftruncate(fd_, static_cast<off_t>(complete)) != 0) {
            failResume(path, std::strerror(errno));
        }
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

ResumeLog::~ResumeLog() { ::close(fd_); }

// True for failed files as well, so selectBatchFiles does not run them again; they show up in
// failedEarlier instead.
bool ResumeLog::answered(const std::string& file) const { return okByFile_.contains(normalPath(file)); }

size_t ResumeLog::failedAmong(const std::vector<std::string>& files) const {
    size_t failed = 0;
    for (const std::string& file : files) {
        const auto found = okByFile_.find(normalPath(file));
        if (found != okByFile_.end() && !found->second) ++failed;
    }
    return failed;
}

// okByFile_ is not updated here: answered and failedAmong keep describing the file as it was when
// opened.
void ResumeLog::append(const std::string& jsonLine) {
    if (!coreml::writeAll(fd_, jsonLine + "\n")) {
        throw std::runtime_error("cannot append to " + path_ + ": " + std::strerror(errno));
    }
}

BatchFiles selectBatchFiles(const std::vector<std::string>& files, const std::optional<Shard>& shard,
                            const ResumeLog* resume) {
    BatchFiles batch;
    std::vector<std::string> shardFiles;
    for (const std::string& file : files) {
        if (!shard || inShard(file, *shard)) shardFiles.push_back(file);
    }
    batch.shardFiles = shardFiles.size();
    // Both counts are taken before the loop below, which moves strings out of shardFiles. With
    // four files in the shard, two of them answered and one of those failed, the result is
    // shardFiles 4, failedEarlier 1 and two files in toClassify.
    if (resume) batch.failedEarlier = resume->failedAmong(shardFiles);
    for (std::string& file : shardFiles) {
        if (!resume || !resume->answered(file)) batch.toClassify.push_back(std::move(file));
    }
    return batch;
}

}  // namespace instrument_classify
