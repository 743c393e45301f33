// Batch runs of instrument-classify that any scheduler can drive: file lists read
// from a file or standard input (--files-from), a deterministic split of the input
// into N shards (--shard K/N), and the results file a run appends to and a run
// started again resumes (--resume).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "instrument_classify_model.h"

namespace instrument_classify {

// Shard `index` of `count` (0 <= index < count).
struct Shard {
    int index = 0;
    int count = 1;
};

// Upper bound of N in --shard K/N.
inline constexpr int maxShardCount = 1000000;

// "K/N" with whole numbers 0 <= K < N <= maxShardCount; nullopt when malformed.
// Pure; callable from any thread.
std::optional<Shard> parseShard(std::string_view text);

// True when `file` belongs to `shard`. Decided by a hash (FNV-1a, 64 bits) of the
// lexically normal path alone, so N runs given the same files in any order and
// with K = 0..N-1 take each file exactly once. Pure; callable from any thread.
bool inShard(const std::string& file, const Shard& shard);

// The entries of a file list: one path per line, LF or CR LF ended, empty lines
// skipped, every other byte kept (names may hold spaces); with `nulSeparated`, one
// path per NUL-ended entry, every byte kept (names may hold line feeds). "-" reads
// standard input to its end. Throws std::runtime_error "cannot read file list PATH:
// REASON", for a line-separated list that holds a NUL too.
std::vector<std::string> readFileList(const std::string& listPath, bool nulSeparated = false);

// An OUT that --resume will not write to: it is not a file of this tool's JSON lines,
// or its lines come from another model. The file is left as it was; the run is a
// usage error.
class ResumeRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A results file of JSON lines, one per file, held open for resuming. One object
// per run; its methods are called from one thread.
class ResumeLog {
public:
    // Opens `path` for appending (created when absent) and takes an exclusive lock on
    // it, so that two runs never append to one file. The file must be empty or hold
    // only lines of this tool: JSON objects with a "file" (a text, or {"bytes": BASE64}
    // for a name that is not UTF-8) and a boolean "ok"; each counts its file as
    // answered, classified when "ok" is true, failed otherwise. A last line without LF
    // (a run killed while writing it) is cut off when it is the start of such a line:
    // its file runs again and the next line starts on a line of its own. With `model`,
    // a line naming another model's hash refuses the file. Throws ResumeRefused
    // "cannot resume PATH: REASON" for a file it will not write to (left byte for
    // byte), std::runtime_error "cannot resume PATH: REASON" when it cannot be opened.
    explicit ResumeLog(const std::string& path, const std::optional<ModelIdentity>& model = std::nullopt);
    ~ResumeLog();
    ResumeLog(const ResumeLog&) = delete;
    ResumeLog& operator=(const ResumeLog&) = delete;

    // Whether a line of the file answers `file` (paths compared lexically normal).
    bool answered(const std::string& file) const;

    // How many of `files` the file answers with a failure.
    size_t failedAmong(const std::vector<std::string>& files) const;

    // Appends `jsonLine` and LF with write(2) on the O_APPEND descriptor (one call
    // unless the kernel takes less), so a kill cuts at most the last line. Throws
    // std::runtime_error when the write fails.
    void append(const std::string& jsonLine);

private:
    std::string path_;
    int fd_ = -1;
    std::unordered_map<std::string, bool> okByFile_;  // lexically normal path -> "ok"
};

// The files of a batch run: those of `shard` (all without one) that `resume` does
// not answer yet (all without one), in input order; and how many of the shard's
// files `resume` answers with a failure.
struct BatchFiles {
    std::vector<std::string> toClassify;
    size_t shardFiles = 0;
    size_t failedEarlier = 0;
};
BatchFiles selectBatchFiles(const std::vector<std::string>& files, const std::optional<Shard>& shard,
                            const ResumeLog* resume);

}  // namespace instrument_classify
