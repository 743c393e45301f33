// Command-line arguments of instrument-classify: parsing into Options and the
// --help text. Pure functions, no file system access, callable from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "instrument_classify_batch.h"

namespace instrument_classify {

// A command line that cannot be run; the message says why (exit status 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::vector<std::string> inputs;      // files and folders, in command-line order
    std::optional<std::string> modelDir;  // --model; the default model when absent
    bool json = false;                    // --json: one JSON object per file
    bool csv = false;                     // --csv: CSV rows with a header
    bool segments = false;                // --segments: a timeline of each file
    int jobs = 0;                         // --jobs; 0 = one worker per CPU
    std::optional<int> top;               // --top: labels shown per file
    bool verbose = false;                 // --verbose: keep the core's diagnostics
    std::optional<bool> progress;         // --progress/--no-progress; unset: decided by the terminal
    bool help = false;                    // -h/--help: print usage, run nothing
    bool version = false;                 // --version: print the version, run nothing
    bool labels = false;                  // --labels: print the model's labels, classify nothing
    bool modelIdentity = false;           // --model-identity: print the model's JSON "model" object, stop
    // Batch runs (see instrument_classify_batch.h):
    std::vector<std::string> filesFrom;  // --files-from: lists of inputs, one per line ("-": stdin)
    std::optional<Shard> shard;          // --shard K/N: only this share of the input
    std::optional<std::string> resume;   // --resume OUT: append JSON lines, skip files already there
    bool listFiles = false;              // --list-files: print the files a run would classify, run nothing
    // Pictures and label tracks (written besides the rows on stdout):
    std::optional<std::string> plot;      // --plot FILE.svg: one page with every file's timeline
    std::optional<std::string> audacity;  // --audacity FILE.txt or FOLDER/: segments as Audacity labels
    bool nulSeparated = false;            // -0/--null: --list-files and --files-from entries end in NUL
};

// Exit statuses, as --help states them.
inline constexpr int exitClassified = 0;   // every file classified (a file without sound counts)
inline constexpr int exitFilesFailed = 1;  // some file failed, or the run could not go on
inline constexpr int exitUsage = 2;        // the command line cannot be run
inline constexpr int exitModelFailed = 3;  // the model could not be loaded

// Labels shown per file in the table when --top is not given: the winner and the next two.
inline constexpr int defaultTableLabels = 3;

// Parses the arguments after the program name. Options may come before, between
// or after inputs; "--" ends option parsing. Values go as "--jobs 4" or "--jobs=4".
// -h/--help anywhere before "--" wins over everything else, then --version (which
// keeps --model, to name it). Throws UsageError for an unknown option, a missing or
// malformed value, --json with --csv, "-" given twice to --files-from, a --plot file
// not named .svg, or no inputs (unless --labels or --files-from is given).
Options parseArguments(const std::vector<std::string>& args);

// The --help text. `defaultModel` describes the model used without --model
// (its path and where it was found).
std::string usageText(const std::string& defaultModel);

// "instrument-classify <version>" and LF, then "model: " and the model's folder name,
// and `modelLocation` in parentheses (its path and where it was found), and LF.
std::string versionText(const std::string& modelName, const std::string& modelLocation);

}  // namespace instrument_classify
