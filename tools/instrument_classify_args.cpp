/*
 * Turns the command-line words into an Options value or throws UsageError, and builds the help
 * text. A first pass looks only for a help flag; a second walks the words from left to right,
 * sorting them into options and inputs, which may be mixed freely. A repeated option keeps its
 * last value, while inputs add up in the order given.
 */
#include "instrument_classify_args.h"

#include <charconv>
#include <string_view>

namespace instrument_classify {
namespace {

// Upper bounds keep a typo ("--jobs 40000") from starting thousands of threads.
constexpr int maxJobs = 256;
constexpr int maxTop = 1000;

// from_chars must consume the whole text: "8" gives 8, but "8x" stops before the x and is
// rejected. A number too large for int sets ec, and "0" or "-3" fails the lower bound.
int parseCount(std::string_view option, std::string_view text, int maxValue) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < 1 || value > maxValue) {
        throw UsageError(std::string(option) + " needs a whole number from 1 to " +
                         std::to_string(maxValue) + ", got '" + std::string(text) + "'");
    }
    return value;
}

bool isHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

}  // namespace

Options parseArguments(const std::vector<std::string>& args) {
    Options options;
    // Help wins over mistakes elsewhere, so "--bogus --help" prints the help instead of an error.
    // After "--" the word "-h" is an ordinary file name, which is why the search stops there.
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (isHelp(arg)) {
            options.help = true;
            return options;
        }
    }

    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty word count as inputs. After "--" so does everything else, which
        // lets a file named "-take.wav" be given.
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
        std::optional<std::string> inlineValue;
        // The split is at the first '=', so "--model=a=b" yields the value "a=b". A short "-j=4"
        // is not split and ends as an unknown option.
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        // Advances i when it takes the next word, so the loop does not read that word again as an
        // option or input. Call it at most once per option.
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
            // Catches both "--model=" and an empty next argument, since takeValue() passes empty
            // text through.
            if (dir.empty()) throw UsageError(name + " needs a model directory");
            options.modelDir = dir;
        } else if (name == "--jobs" || name == "-j") {
            options.jobs = parseCount(name, takeValue(), maxJobs);
        } else if (name == "--top") {
            options.top = parseCount(name, takeValue(), maxTop);
        } else if (name == "--json") {
            noValue();
            options.json = true;
        } else if (name == "--verbose" || name == "-v") {
            noValue();
            options.verbose = true;
        } else {
            throw UsageError("unknown option '" + arg + "'");
        }
    }

    if (options.inputs.empty()) throw UsageError("no audio files or folders given");
    return options;
}

// Defaults, file extensions and exit codes are spelled out as plain text here, so a change to them
// in the code needs the same change in this text.
std::string usageText(const std::string& defaultModel) {
    return "Usage: instrument-classify [options] FILE|FOLDER...\n"
           "\n"
           "Tells which instrument family is heard in each audio file. Folders are\n"
           "searched recursively for audio files (wav, wave, aif, aiff, aifc, caf, flac,\n"
           "mp3, m4a, aac, mp4, ogg, oga, opus, wma, alac, webm, mka; any letter case;\n"
           "hidden files and folders are skipped); files named directly are always\n"
           "classified. Results are printed in input order.\n"
           "\n"
           "Options:\n"
           "  -m, --model DIR   model directory (model.pt with labels.txt or config.json)\n"
           "                    default: " + defaultModel + "\n"
           "  -j, --jobs N      files classified at once (default: one per CPU)\n"
           "      --json        one JSON object per line: file, ok, label, confidence,\n"
           "                    topProbs, durationMs, warnings; or file, ok, error, message\n"
           "      --top N       labels shown per file (default 3: the winner and the next\n"
           "                    two); with --json, topProbs is cut to N (default: all)\n"
           "  -v, --verbose     show the classifier's diagnostic lines on stderr\n"
           "  -h, --help        show this text\n"
           "\n"
           "A progress bar is drawn on stderr when it is a terminal.\n"
           "Exit status: 0 all files classified, 1 a file or the model failed,\n"
           "2 usage error.\n";
}

}  // namespace instrument_classify
