// instrument-classify: classifies audio files and folders from the command line
// with the same CoreMLClassifier the helper service uses, several files at once,
// and prints a table (or JSON lines) in input order. See --help.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "engine/CoreMLClassifier.h"
#include "instrument_classify_args.h"
#include "instrument_classify_files.h"
#include "instrument_classify_format.h"
#include "instrument_classify_pool.h"
#include "instrument_classify_progress.h"
#include "instrument_classify_quiet.h"

namespace ic = instrument_classify;

namespace {

constexpr const char* programName = "instrument-classify";

// The affinity mask is asked first so that a process pinned to fewer CPUs starts fewer jobs.
// hardware_concurrency() may return 0 when the number is unknown, hence the floor of one.
int cpuCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Flushes on each call so that a JSON line reaches a pipe at once and is out before the progress
// bar is drawn again through its own descriptor.
void writeStdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int run(const ic::Options& options, const ic::ModelLocation& defaultModel) {
    const ic::InputFiles inputs = ic::collectInputFiles(options.inputs);

    ic::QuietStderr quiet(!options.verbose);
    for (const std::string& folder : inputs.foldersWithoutAudio) {
        quiet.write(std::string(programName) + ": no audio files in " + folder + "\n");
    }
    const std::vector<std::string>& files = inputs.files;
    // Having nothing to classify counts as failure, and the model is not loaded for it.
    if (files.empty()) return 1;

    const std::string modelDir = options.modelDir.value_or(defaultModel.path.string());
    // One classifier serves all workers. It is configured before the pool starts, so a bad model
    // ends the run once instead of failing file by file.
    coreml::CoreMLClassifier classifier;
    try {
        classifier.configure(modelDir);
    } catch (const std::exception& error) {
        quiet.write(std::string(programName) + ": cannot load the model " + modelDir + ": " + error.what() + "\n");
        return 1;
    }

    const int jobs = options.jobs > 0 ? options.jobs : cpuCount();
    // The bar needs two or more files and a terminal, so a redirected stderr receives no escape
    // sequences.
    ic::ProgressBar bar(quiet.userFd(), files.size(), files.size() > 1 && ::isatty(quiet.userFd()));
    bar.update(0, "");
    std::vector<ic::FileOutcome> tableRows;
    size_t failed = 0;

    ic::PoolCallbacks callbacks;
    // Runs on the worker threads, several at once; it reads the file list and shares the
    // classifier.
    callbacks.work = [&](size_t index) {
        return ic::classifyOutcome(files[index],
                                   [&](const std::string& file) { return classifier.classify(file); });
    };
    // Runs on this thread, as does progress, so failed and tableRows need no lock. JSON lines go
    // out as they become ready, while table rows are kept because the column widths depend on all
    // of them.
    callbacks.deliver = [&](size_t, ic::FileOutcome&& outcome) {
        if (!outcome.ok) ++failed;
        if (!options.json) {
            tableRows.push_back(std::move(outcome));
            return;
        }
        bar.clear();
        writeStdout(ic::formatJsonLine(outcome, options.top) + "\n");
        bar.redraw();
    };
    callbacks.progress = [&](size_t done, size_t index) { bar.update(done, files[index]); };
    ic::runInOrder(files.size(), jobs, callbacks);
    bar.clear();

    if (!options.json) writeStdout(ic::formatTable(tableRows, options.top.value_or(ic::defaultTableLabels)));
    // The other results are already printed here; a single failed file is enough for exit status
    // 1.
    if (failed > 0) {
        quiet.write(std::string(programName) + ": " + std::to_string(failed) + " of " +
                    std::to_string(files.size()) + (files.size() == 1 ? " file" : " files") + " failed\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ic::Options options;
    try {
        options = ic::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ic::UsageError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", programName, error.what(),
                     programName);
        return 2;
    }

    // Worked out before the help check because the help text names the default model directory.
    const ic::ModelLocation defaultModel =
        ic::defaultModelLocation(ic::currentExecutablePath(argv[0]), INSTRUMENT_CLASSIFY_SOURCE_MODEL_DIR);
    if (options.help) {
        writeStdout(ic::usageText(defaultModel.path.string() + " (" + defaultModel.origin + ")"));
        return 0;
    }

    try {
        return run(options, defaultModel);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", programName, error.what());
        return 1;
    }
}
