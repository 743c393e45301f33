/*
 * Turns the words of the command line into an Options value and builds the texts of --help and
 * --version. parseArguments goes over the words up to three times: a help option before "--"
 * settles the matter, then --version, and only then are the options read one by one. Names the
 * main chain does not know go to parseBatchOption and then parseOutputOption, which fetch values
 * through the loop's two lambdas and return false for a name that is not theirs. Combinations are
 * judged by checkInputs once the last word is read. A command line that cannot be accepted leaves
 * as a UsageError.
 */
#include "instrument_classify_args.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/NumberText.h"
#include "instrument_classify_format.h"
#include "service/HelperOptions.h"

namespace instrument_classify {
namespace {

// Upper bounds keep a typo ("--jobs 40000") from starting thousands of threads.
constexpr int maxJobs = 256;
constexpr int maxTop = 1000;

// Reads a whole number from 1 to maxValue; `option` serves only the message. std::from_chars takes
// no leading space or plus sign and does not depend on the locale.
int parseCount(std::string_view option, std::string_view text, int maxValue) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The end pointer must be reached, or "8x" would pass as 8. "99999999999" fails through ec
    // because it does not fit an int, while "0" and "-3" parse well and are stopped by the lower
    // bound.
    if (text.empty() || ec != std::errc() || ptr != end || value < 1 || value > maxValue) {
        throw UsageError(std::string(option) + " needs a whole number from 1 to " + std::to_string(maxValue) +
                         ", got '" + std::string(text) + "'");
    }
    return value;
}

// Matches the exact word: "--help=x" is not help and ends as an unknown option in the main loop.
bool isHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// The options of batch runs (--files-from, --shard, --resume, --list-files); false
// when `name` is none of them.
bool parseBatchOption(const std::string& name, const std::function<std::string()>& takeValue,
                      const std::function<void()>& noValue, Options& options) {
    // Each branch fetches its value only after the name has matched, because takeValue may move
    // the caller's index past the next word.
    if (name == "--files-from") {
        const std::string list = takeValue();
        if (list.empty()) throw UsageError(name + " needs a file list");
        // Standard input can be read through only once, so a second "-" would find nothing left. A
        // named list may be repeated, and the lists add up in the order given.
        if (list == "-" &&
            std::find(options.filesFrom.begin(), options.filesFrom.end(), "-") != options.filesFrom.end()) {
            throw UsageError(name + " reads standard input only once");
        }
        options.filesFrom.push_back(list);
    } else if (name == "--shard") {
        const std::string shard = takeValue();
        // Stored before it is tested, which does no harm: the throw discards the whole Options. A
        // repeated --shard replaces the earlier one.
        options.shard = parseShard(shard);
        if (!options.shard) {
            throw UsageError(name + " needs K/N with 0 <= K < N <= " + std::to_string(maxShardCount) + ", got '" +
                             shard + "'");
        }
    } else if (name == "--resume") {
        const std::string out = takeValue();
        if (out.empty()) throw UsageError(name + " needs a results file");
        options.resume = out;
    } else if (name == "--list-files") {
        noValue();
        options.listFiles = true;
    } else if (name == "-0" || name == "--null") {
        // Bites only on "--null=x"; a short option never has an inline value, so "-0=x" is an
        // unknown name instead.
        noValue();
        options.nulSeparated = true;
    } else {
        // Nothing has been consumed or set at this point, so the caller can offer the same name to
        // the next parser.
        return false;
    }
    return true;
}

// The --model of a --version command line, which names that model.
std::optional<std::string> versionModel(const std::vector<std::string>& args) {
    // A scan of its own, since the main loop does not run for --version and the other options stay
    // unchecked. The last model named wins: "--version -m models/a --model=models/b" gives
    // "models/b".
    std::optional<std::string> model;
    for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        // A --model that is the last word is passed over here, where the main loop would throw for
        // the missing value.
        if ((args[i] == "--model" || args[i] == "-m") && i + 1 < args.size()) model = args[++i];
        if (args[i].starts_with("--model=")) model = args[i].substr(std::string_view("--model=").size());
    }
    // An empty name counts as no --model at all, so --version then names the default model;
    // "--model=a --model=" ends up here too.
    if (model && model->empty()) model.reset();
    return model;
}

// The options of pictures and label tracks (--plot, --audacity); false when `name` is
// none of them.
bool parseOutputOption(const std::string& name, const std::function<std::string()>& takeValue, Options& options) {
    // Must come before takeValue, or an unknown option would swallow the word after it before
    // being reported.
    if (name != "--plot" && name != "--audacity") return false;
    const std::string path = takeValue();
    if (path.empty()) throw UsageError(name + " needs a file name");
    if (name == "--plot") {
        // extension() keeps the dot and starts at the last one: "out.v2.SVG" gives ".SVG", lowered
        // to ".svg" below. A file called just ".svg" has no extension by this rule and is refused.
        std::string extension = std::filesystem::path(path).extension().string();
        // The lambda takes unsigned char because std::tolower is undefined for negative values,
        // which a plain char holds for non-ASCII bytes where it is signed.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (extension != ".svg") {
            throw UsageError("--plot writes SVG: name the file .svg (rsvg-convert FILE.svg -o FILE.png makes a PNG)");
        }
        options.plot = path;
    } else {
        // The path is kept exactly as typed, since SideOutputs reads a trailing slash as the wish
        // for a folder.
        options.audacity = path;
    }
    return true;
}

// What the options ask of the inputs, together.
void checkInputs(const Options& options) {
    // Tested after all words are read, so the order of the two options does not matter.
    if (options.json && options.csv) throw UsageError("--json and --csv cannot be used together");
    const auto readsStandardInput = [](const std::vector<std::string>& names) {
        return std::find(names.begin(), names.end(), "-") != names.end();
    };
    // Both would draw on the same stream, and whichever came second would find it used up.
    if (readsStandardInput(options.inputs) && readsStandardInput(options.filesFrom)) {
        throw UsageError("standard input is either audio ('-') or a file list (--files-from -), not both");
    }
    // --labels and --model-identity are answered in run() before any input is looked at, so they
    // alone may come without one.
    if (options.inputs.empty() && options.filesFrom.empty() && !options.labels && !options.modelIdentity)
        throw UsageError("no audio files or folders given");
}

}  // namespace

Options parseArguments(const std::vector<std::string>& args) {
    Options options;
    // Help comes first so that a mistake elsewhere does not hide it: "--jobs x --help" shows the
    // text, not an error. The scan sees words, not their roles, so "--model --help" asks for help
    // too.
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (isHelp(arg)) {
            options.help = true;
            return options;
        }
    }
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg == "--version") {
            options.version = true;
            options.modelDir = versionModel(args);
            return options;
        }
    }

    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is standard input, not an option, and an empty word is kept as an input.
        // After "--" even a name such as "-take1.wav" lands here.
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            options.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }

        // Split "--name=value"; short options take their value from the next argument.
        std::string name = arg;
        // Optional, not merely empty, to tell "--json=" from "--json": the first has an inline
        // value and noValue refuses it, and "--model=" reaches its own check for an empty name.
        std::optional<std::string> inlineValue;
        // Splits at the first "=" only, so "--model=a=b" gives the value "a=b". "-j=4" is not
        // split and is reported as unknown.
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        // Call it at most once per option: without an inline value it advances `i`, which keeps
        // the loop from taking the value for an input. The next word is taken even when it starts
        // with a dash.
        auto takeValue = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
            return args[++i];
        };
        auto noValue = [&]() {
            if (inlineValue) throw UsageError(name + " takes no value");
        };

        if (name == "--model" || name == "-m") {
            const std::string dir = takeValue();
            if (dir.empty()) throw UsageError(name + " needs a model directory");
            options.modelDir = dir;
        } else if (name == "--jobs" || name == "-j") {
            // At least 1 when given, which lets run() take a value not above zero as "not set" and
            // use the CPU count.
            options.jobs = parseCount(name, takeValue(), maxJobs);
        } else if (name == "--top") {
            // Left unset without the option: the table then falls back on its default count, while
            // JSON lines get the empty optional.
            options.top = parseCount(name, takeValue(), maxTop);
        } else if (name == "--json") {
            noValue();
            options.json = true;
        } else if (name == "--csv") {
            noValue();
            options.csv = true;
        } else if (name == "--segments") {
            noValue();
            options.segments = true;
        } else if (name == "--labels") {
            noValue();
            options.labels = true;
        } else if (name == "--model-identity") {
            noValue();
            options.modelIdentity = true;
        } else if (name == "--progress" || name == "--no-progress") {
            noValue();
            // Both names share one field, so the last one on the line wins.
            options.progress = name == "--progress";
        } else if (name == "--verbose" || name == "-v") {
            noValue();
            options.verbose = true;
        } else if (!parseBatchOption(name, takeValue, noValue, options) &&
                   !parseOutputOption(name, takeValue, options)) {
            // Quotes the word as typed, with any "=value", rather than the split name.
            throw UsageError("unknown option '" + arg + "'");
        }
    }

    checkInputs(options);
    return options;
}

namespace {

// --help's paragraph on multi-label models.
std::string multiLabelNote() {
    // The threshold and the text for no instrument come from the shared constants, so a change
    // there shows in the help as well.
    return "A multi-label model (config.json \"problem_type\":\n"
           "\"multi_label_classification\") is asked what plays: each row and segment\n"
           "lists the families whose probability reaches their threshold (config.json\n"
           "\"threshold\", else " +
           coreml::shortestDoubleText(coreml::kDefaultPresenceThreshold) + "), most likely first, or \"" +
           noInstrumentText +
           "\";\n"
           "a file's row names every family present in one of its chunks, at its\n"
           "highest chunk probability;\n"
           "--json adds \"instruments\" per file and segment, --csv an instruments column\n"
           "after confidence (drums;bass;guitar).\n";
}

}  // namespace

// Nothing ties this text to parseArguments: a new option needs its lines here by hand, aligned to
// the same column. `defaultModel` arrives ready to print, as path and origin. The low mark's
// percentage is rounded, not cut: as a double, 0.29 * 100 falls just under 29 and would otherwise
// print as 28.
std::string usageText(const std::string& defaultModel) {
    return "Usage: instrument-classify [options] FILE|FOLDER|-...\n"
           "\n"
           "Tells which instrument family is heard in each audio file. Folders are\n"
           "searched recursively for files of the containers FFmpeg reads audio from\n"
           "(wav, aiff, caf, flac, mp3, m4a, m4b, aac, ogg, opus, wma, mka, mkv, mov,\n"
           "mp4, webm, and more; any letter case; hidden files and folders are skipped);\n"
           "files named directly are always classified, and - reads the audio from\n"
           "standard input. Results are printed in input order.\n"
           "\n"
           "Options:\n"
           "  -m, --model DIR   model directory (model.pt with labels.txt or config.json)\n"
           "                    default: " +
           defaultModel +
           "\n"
           "  -j, --jobs N      files classified at once (default: one per CPU)\n"
           "      --json        one JSON object per line: file, ok, label, confidence,\n"
           "                    topProbs, durationMs, audioSeconds, warnings (notes,\n"
           "                    segments); or file, ok, error, message; then model\n"
           "                    (folder, hash). A name that is not UTF-8 is given as\n"
           "                    {\"bytes\": BASE64}\n"
           "      --csv         CSV (RFC 4180) with a header:\n"
           "                    file,label,confidence,note,error,message,audio_seconds\n"
           "                    (error: the code of --json's \"error\")\n"
           "      --segments    when each instrument plays, in the file's own time: each\n"
           "                    10-s chunk covers only where its sound lay, and silence\n"
           "                    longer than a second is a segment of its own (table:\n"
           "                    merged; JSON: \"segments\", silence labelled \"silence\";\n"
           "                    CSV: file,start,end,label,confidence,note,error,\n"
           "                    message,audio_seconds per segment)\n"
           "      --labels      print the model's labels, one per line, and stop\n"
           "      --model-identity  print the model's JSON \"model\" object (folder, hash)\n"
           "                    as --json lines name it, and stop\n"
           "      --top N       labels shown per file (default 3: the winner and the next\n"
           "                    two); with --json, topProbs is cut to N (default: all)\n"
           "      --progress    draw the progress line on stderr even where it is not\n"
           "                    drawn by default; --no-progress never draws it\n"
           "  -v, --verbose     show the classifier's diagnostic lines on stderr\n"
           "  -h, --help        show this text\n"
           "      --version     show the version\n"
           "\n"
           "Batch runs (a scheduler's array job, a catalogue run in parts):\n"
           "      --files-from LIST  also classify the files and folders listed in LIST,\n"
           "                    one per line ('-': standard input)\n"
           "      --shard K/N   classify only share K of N (0 <= K < N), chosen by path:\n"
           "                    N runs with K = 0..N-1 take every file exactly once\n"
           "      --resume OUT  append each file's JSON line to OUT and skip the files\n"
           "                    OUT already answers; a run killed at any moment and\n"
           "                    started again repeats nothing and loses nothing. OUT\n"
           "                    must be new, empty or this tool's JSON lines of the\n"
           "                    same model; anything else is left as it is (exit 2)\n"
           "      --list-files  print the files the run would classify, one per line,\n"
           "                    and stop\n"
           "  -0, --null        --list-files ends each file with NUL instead of a line\n"
           "                    feed, and --files-from lists are NUL-separated (for\n"
           "                    names that hold line feeds; find -print0, xargs -0)\n"
           "\n"
           "Pictures and label tracks (besides the rows on standard output):\n"
           "      --plot FILE.svg  draw every file's timeline on one SVG page: the\n"
           "                    waveform's envelope in the file's own time, each segment\n"
           "                    coloured by its label, silences hatched, a legend, time\n"
           "                    ticks and the file's name; long files wrap into rows\n"
           "      --audacity FILE.txt|FOLDER/  write the segments as an Audacity label\n"
           "                    track (tab-separated start, end in seconds and label;\n"
           "                    consecutive segments of one label are one label; silences\n"
           "                    are left out): FILE.txt for a run of one file, else one\n"
           "                    track per file in FOLDER, its name with .txt for its\n"
           "                    extension\n"
           "\n"
           "A best label below " +
           std::to_string(std::lround(lowConfidenceThreshold * 100)) +
           "% is marked \"low\" (a segment by its own\n"
           "confidence); a file with nothing audible after silence removal is reported\n"
           "as \"no sound in file\" (not an error) and gets no label. Damaged audio is an\n"
           "error, named with where the damage starts; a file that merely ends early is\n"
           "classified.\n" +
           multiLabelNote() +
           "Progress (files at work, done/total, elapsed, time left) is drawn on stderr\n"
           "when it is a terminal and stdout is not a pipe; Ctrl-C says how many files\n"
           "were done. On a narrow terminal NEXT labels are dropped before names are\n"
           "shortened.\n"
           "\n"
           "Exit status:\n"
           "  " +
           std::to_string(exitClassified) +
           "  all files classified\n"
           "  " +
           std::to_string(exitFilesFailed) +
           "  some files failed (with --resume: also in an earlier run, as OUT\n"
           "     says), or the run could not go on (an output could not be written)\n"
           "  " +
           std::to_string(exitUsage) +
           "  usage error\n"
           "  " +
           std::to_string(exitModelFailed) + "  the model could not be loaded\n";
}

// Two lines, each ended by a line feed. For "--model models/instrument-family/" main passes the
// folder's own name and the path with its origin, giving "model: instrument-family
// (models/instrument-family/, --model)".
std::string versionText(const std::string& modelName, const std::string& modelLocation) {
    return "instrument-classify " + std::string(coreml::TansywickCoreMLHelper::versionNumber) +
           "\nmodel: " + modelName + " (" + modelLocation + ")\n";
}

}  // namespace instrument_classify
