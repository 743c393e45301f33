// instrument-classify: classifies audio files and folders from the command line
// with the same CoreMLClassifier the helper service uses, several files at once,
// and prints a table, JSON lines or CSV, each file's rows as soon as its turn comes;
// on request also a picture of every file's timeline and an Audacity label track.
// See --help.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/HelperError.h"
#include "base/Log.h"
#include "base/RuntimeSettings.h"
#include "engine/CoreMLClassifier.h"
#include "instrument_classify_args.h"
#include "instrument_classify_audacity.h"
#include "instrument_classify_batch.h"
#include "instrument_classify_envelope.h"
#include "instrument_classify_files.h"
#include "instrument_classify_format.h"
#include "instrument_classify_interrupt.h"
#include "instrument_classify_model.h"
#include "instrument_classify_output.h"
#include "instrument_classify_plot.h"
#include "instrument_classify_pool.h"
#include "instrument_classify_progress.h"
#include "instrument_classify_quiet.h"
#include "runtime/ModelRuntime.h"

namespace ic = instrument_classify;

namespace {

constexpr const char* programName = "instrument-classify";

void writeStdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A pipe or socket: what is written there may reach the terminal the progress line is on.
bool isPipe(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

std::optional<size_t> terminalColumns(int fd) {
    winsize size{};
    if (::isatty(fd) && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return std::nullopt;
}

// Loads the model directory; on failure says why in plain words on the user's stderr.
bool loadModel(coreml::CoreMLClassifier& classifier, const std::string& modelDir, const ic::QuietStderr& quiet) {
    try {
        classifier.configure(modelDir);
        return true;
    } catch (const coreml::HelperError& error) {
        if (error.code() != std::string("model-missing")) throw;
        quiet.write(std::string(programName) + ": model folder not found: " + modelDir +
                    " (it needs model.pt and labels.txt or config.json)\n");
    } catch (const std::exception& error) {
        quiet.write(std::string(programName) + ": cannot load the model " + modelDir + ": " + error.what() + "\n");
    }
    return false;
}

// The classifier's options from the process's settings, applied to the process first
// (its allocator is tuned for the classifications, and the model runtime set up,
// before workers start).
coreml::ClassifierOptions processClassifierOptions() {
    const coreml::RuntimeSettings& settings = coreml::RuntimeSettings::current();
    settings.applyToProcess();
    coreml::ClassifierOptions options = coreml::ClassifierOptions::fromSettings(settings);
    coreml::startModelRuntime(options.runtime);
    return options;
}

// --labels: the model's labels, one per line.
int printLabels(const std::string& modelDir, const ic::QuietStderr& quiet) {
    coreml::CoreMLClassifier classifier(processClassifierOptions());
    if (!loadModel(classifier, modelDir, quiet)) return ic::exitModelFailed;
    std::string text;
    for (const std::string& label : classifier.currentModel()->labels()) text += label + "\n";
    writeStdout(text);
    return ic::exitClassified;
}

// What the classifier reads for each input: the file itself, or for standard input and
// a FIFO (a pipe, <(...)) a bounded copy made here, once per stream, into `copies`.
// A stream that cannot be copied gets its failure in `failures`.
std::vector<std::string> sourcesOf(const std::vector<std::string>& files,
                                   std::map<std::string, ic::StandardInputCopy>& copies,
                                   std::vector<std::optional<ic::FileOutcome>>& failures) {
    std::vector<std::string> sources = files;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        struct stat status {};
        const bool standardInput = file == ic::standardInputName;
        if (!standardInput && (::stat(file.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode))) continue;
        try {
            auto copy = copies.find(file);
            if (copy == copies.end()) {
                if (standardInput) {
                    copy = copies.try_emplace(file, STDIN_FILENO).first;
                } else {
                    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0)
                        throw std::runtime_error("cannot read audio file: " + std::string(std::strerror(errno)));
                    try {
                        copy = copies.try_emplace(file, fd, file).first;
                    } catch (...) {
                        ::close(fd);
                        throw;
                    }
                    ::close(fd);
                }
            }
            sources[i] = copy->second.path();
        } catch (...) {
            failures[i] = ic::failureOutcome(file, std::current_exception());
        }
    }
    return sources;
}

// The files of this run: those named, found in folders and listed (--files-from),
// then --shard and --resume (opened into `resume`, refused when written by another
// model than `model`) applied; nullopt, with a note on
// stderr for each folder without audio, when no file was found. `skippedNotAudio`
// counts the folders' files that are not audio, `unreadableFolders` the folders that
// could not be listed (each named on stderr).
std::optional<ic::BatchFiles> batchFiles(const ic::Options& options, const std::optional<ic::ModelIdentity>& model,
                                         const ic::QuietStderr& quiet, std::optional<ic::ResumeLog>& resume,
                                         size_t& skippedNotAudio, size_t& unreadableFolders) {
    std::vector<std::string> inputList = options.inputs;
    for (const std::string& list : options.filesFrom) {
        const std::vector<std::string> listed = ic::readFileList(list, options.nulSeparated);
        inputList.insert(inputList.end(), listed.begin(), listed.end());
    }
    const ic::InputFiles inputs = ic::collectInputFiles(inputList);
    skippedNotAudio = inputs.skippedNotAudio;
    unreadableFolders = inputs.unreadableFolders.size();
    for (const std::string& folder : inputs.foldersWithoutAudio) {
        quiet.write(std::string(programName) + ": no audio files in " + folder + "\n");
    }
    for (const ic::UnreadableFolder& folder : inputs.unreadableFolders) {
        quiet.write(std::string(programName) + ": cannot read folder " + folder.folder + ": " + folder.reason + "\n");
    }
    if (inputs.files.empty()) return std::nullopt;
    if (options.resume) resume.emplace(*options.resume, model);
    return ic::selectBatchFiles(inputs.files, options.shard, resume ? &*resume : nullptr);
}

// The exit status, with the closing lines on stderr (files skipped in the folders, files
// that failed); the files of earlier runs that OUT answers count as this run's, and a
// folder that could not be read fails the run too.
int finish(size_t failed, const ic::BatchFiles& batch, size_t skippedNotAudio, size_t unreadableFolders,
           const ic::QuietStderr& quiet) {
    auto files = [](size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); };
    if (skippedNotAudio > 0) {
        quiet.write(std::string(programName) + ": skipped " + files(skippedNotAudio) +
                    " in the folders as not audio\n");
    }
    failed += batch.failedEarlier;
    if (unreadableFolders > 0) {
        quiet.write(std::string(programName) + ": " + std::to_string(unreadableFolders) +
                    (unreadableFolders == 1 ? " folder" : " folders") + " could not be read\n");
    }
    if (failed == 0) return unreadableFolders > 0 ? ic::exitFilesFailed : ic::exitClassified;
    quiet.write(std::string(programName) + ": " + std::to_string(failed) + " of " + files(batch.shardFiles) +
                " failed\n");
    return ic::exitFilesFailed;
}

// The files a run writes besides its rows (--plot, --audacity): created before any
// file is classified where they are one file, each file's part added when it is done.
class SideOutputs {
public:
    SideOutputs(const ic::Options& options, const std::vector<std::string>& files) {
        if (options.plot) {
            plot_.emplace(*options.plot);
            panels_.resize(files.size());
        }
        if (options.audacity) {
            std::error_code ec;
            const bool folder =
                options.audacity->ends_with('/') || std::filesystem::is_directory(*options.audacity, ec);
            trackPaths_ = ic::audacityTrackPaths(files, *options.audacity, folder);
            if (folder && !std::filesystem::is_directory(*options.audacity, ec) &&
                !std::filesystem::create_directories(*options.audacity, ec)) {
                throw std::runtime_error("cannot write " + *options.audacity + ": " + ec.message());
            }
            if (!folder && !trackPaths_.empty()) track_.emplace(trackPaths_.front());
        }
    }

    // On the worker that classified file `index`, read from `source`; each index is
    // given by one worker, and write() runs after all of them.
    void classified(size_t index, const ic::FileOutcome& outcome, const std::string& source,
                    const std::vector<std::string>& labels) {
        if (!plot_) return;
        // The picture's envelope reads the file again; a file that cannot be read again
        // is drawn all the same, without a waveform.
        ic::Envelope envelope;
        if (outcome.ok) {
            try {
                envelope = ic::readEnvelope(source, coreml::RuntimeSettings::current().heldSignalBytes);
            } catch (const std::exception&) {
                envelope = {};
            }
        }
        panels_[index] = ic::plotPanel(outcome, envelope, labels);
    }

    // On the delivering thread: the file's label track (none for a file that failed,
    // an empty one for a file without sound).
    void delivered(size_t index, const ic::FileOutcome& outcome) {
        if (trackPaths_.empty() || !outcome.ok) return;
        const std::string text = outcome.noSound ? "" : ic::formatAudacityLabels(outcome.segments);
        if (track_) {
            track_->write(text);
        } else {
            ic::OutputFile(trackPaths_[index]).write(text);
        }
    }

    void write() {
        if (plot_) plot_->write(ic::plotPage(panels_));
    }

private:
    std::optional<ic::OutputFile> plot_;
    std::vector<ic::PlotPanel> panels_;  // per file, in input order
    std::vector<std::string> trackPaths_;
    std::optional<ic::OutputFile> track_;  // the one track of a run of one file
};

// What the classifier tells of file `index` as it goes, for the progress bar; each
// chunk kept, placed in the file's time.
coreml::AnalysisObserver progressObserver(ic::ProgressBar& bar, size_t index) {
    coreml::AnalysisObserver observer;
    observer.details = true;
    observer.decoding = [&bar, index](double decodedSeconds, double expectedSeconds) {
        bar.reading(index, decodedSeconds, expectedSeconds);
    };
    observer.audioRead = [&bar, index](const coreml::AudioSummary& audio) {
        bar.audioRead(index, audio.originalSeconds, audio.chunkCount);
    };
    observer.chunkDone = [&bar, index](const coreml::ChunkAnalysis& chunk, size_t) {
        bar.chunkDone(index, chunk.index + 1);
    };
    return observer;
}

// --model-identity: the "model" object of the JSON lines.
int printModelIdentity(const std::string& modelDir) {
    writeStdout(ic::formatModelJson(ic::identifyModel(modelDir)) + "\n");
    return ic::exitClassified;
}

// Fails each file that is missing or cannot be read, with the classifier's own message;
// true when some file is left to classify.
bool checkSources(const std::vector<std::string>& files, const std::vector<std::string>& sources,
                  std::vector<std::optional<ic::FileOutcome>>& failures) {
    bool anyPresent = false;
    for (size_t i = 0; i < files.size(); ++i) {
        if (failures[i]) continue;
        try {
            coreml::CoreMLClassifier::checkAudioFile(sources[i]);
            anyPresent = true;
        } catch (...) {
            failures[i] = ic::failureOutcome(files[i], std::current_exception());
        }
    }
    return anyPresent;
}

// --list-files: the files, each ended by LF, or by NUL with -0.
int listFiles(const std::vector<std::string>& files, bool nulSeparated) {
    std::string text;
    for (const std::string& file : files) text += file + (nulSeparated ? '\0' : '\n');
    writeStdout(text);
    return ic::exitClassified;
}

int run(const ic::Options& options, const ic::ModelLocation& defaultModel) {
    const std::string modelDir = options.modelDir.value_or(defaultModel.path.string());
    ic::QuietStderr quiet(!options.verbose);
    if (options.labels) return printLabels(modelDir, quiet);
    if (options.modelIdentity) return printModelIdentity(modelDir);

    // Which model answers: named in every JSON line and checked against what OUT holds.
    std::optional<ic::ModelIdentity> model;
    if (options.json || options.resume) model = ic::identifyModel(modelDir);
    std::optional<ic::ResumeLog> resume;
    size_t skippedNotAudio = 0;
    size_t unreadableFolders = 0;
    const std::optional<ic::BatchFiles> batch =
        batchFiles(options, model, quiet, resume, skippedNotAudio, unreadableFolders);
    if (!batch) return ic::exitFilesFailed;
    const std::vector<std::string>& files = batch->toClassify;
    if (options.listFiles) return listFiles(files, options.nulSeparated);
    SideOutputs outputs(options, files);
    // A shard may hold no file, and a resumed run may find its work done.
    if (files.empty()) {
        outputs.write();
        return finish(0, *batch, skippedNotAudio, unreadableFolders, quiet);
    }

    const bool showProgress =
        ic::progressWanted(options.progress, ::isatty(quiet.userFd()) != 0, isPipe(STDOUT_FILENO));
    ic::InterruptNote interruptNote(quiet.userFd(), files.size(), showProgress);

    std::map<std::string, ic::StandardInputCopy> copies;
    std::vector<std::optional<ic::FileOutcome>> failures(files.size());
    const std::vector<std::string> sources = sourcesOf(files, copies, failures);

    // Inputs first: the model loads only when there is a file to classify.
    const bool anyPresent = checkSources(files, sources, failures);

    coreml::CoreMLClassifier classifier(processClassifierOptions());
    coreml::logError(coreml::RuntimeSettings::current().text());
    std::vector<std::string> labels;
    coreml::ModelKind kind;
    if (anyPresent) {
        if (!loadModel(classifier, modelDir, quiet)) return ic::exitModelFailed;
        labels = classifier.currentModel()->labels();
        kind = classifier.currentModel()->kind();
    }

    const int labelsShown = options.top.value_or(ic::defaultTableLabels);
    const ic::TableLayout layout =
        ic::tableLayout(files, labels, labelsShown, terminalColumns(STDOUT_FILENO), options.segments, kind.multiLabel);
    if (options.csv)
        writeStdout(ic::formatCsvHeader(options.segments, kind.multiLabel));
    else if (!options.json)
        writeStdout(ic::formatTableHeader(layout));

    const int jobs = options.jobs > 0 ? options.jobs : coreml::RuntimeSettings::current().usableCpus;
    ic::ProgressBar bar(quiet.userFd(), files, showProgress);
    size_t failed = 0;

    ic::PoolCallbacks callbacks;
    callbacks.work = [&](size_t index) {
        if (failures[index]) {
            bar.finished(index);
            ic::FileOutcome outcome = *failures[index];
            outputs.classified(index, outcome, sources[index], labels);
            return outcome;
        }
        bar.started(index);
        // With --verbose, the core's lines for this file print above the bar, named.
        std::optional<coreml::ScopedLogSink> sink;
        if (options.verbose) {
            sink.emplace([&, index](std::string_view line) {
                const std::string text = files[index] + ": " + std::string(line) + "\n";
                bar.printAbove([&] { quiet.write(text); });
            });
        }
        const coreml::AnalysisObserver observer = progressObserver(bar, index);
        ic::FileOutcome outcome = ic::analyzeOutcome(
            files[index], [&](const std::string&) { return classifier.analyze(sources[index], observer); }, kind);
        outputs.classified(index, outcome, sources[index], labels);
        bar.finished(index);
        return outcome;
    };
    callbacks.deliver = [&](size_t index, ic::FileOutcome&& outcome) {
        if (!outcome.ok) ++failed;
        outputs.delivered(index, outcome);
        if (resume) resume->append(ic::formatJsonLine(outcome, options.top, options.segments, model));
        std::string text;
        if (options.json)
            text = ic::formatJsonLine(outcome, options.top, options.segments, model) + "\n";
        else if (options.csv)
            text = ic::formatCsvRows(outcome, options.segments, kind.multiLabel);
        else
            text = ic::formatTableRow(outcome, layout);
        bar.printAbove([&] { writeStdout(text); });
        interruptNote.fileDone();
    };
    ic::runInOrder(files.size(), jobs, callbacks);
    bar.stop();
    outputs.write();

    return finish(failed, *batch, skippedNotAudio, unreadableFolders, quiet);
}

void usageFailed(const ic::UsageError& error) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", programName, error.what(), programName);
}

// A model directory's own name: "instrument-family" for models/instrument-family/.
std::string modelName(const std::string& modelDir) {
    std::filesystem::path path = std::filesystem::path(modelDir).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    return path.filename().string();
}

}  // namespace

int main(int argc, char** argv) {
    ic::Options options;
    try {
        options = ic::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ic::UsageError& error) {
        usageFailed(error);
        return ic::exitUsage;
    }

    const ic::ModelLocation defaultModel =
        ic::defaultModelLocation(ic::currentExecutablePath(argv[0]), INSTRUMENT_CLASSIFY_SOURCE_MODEL_DIR,
                                 INSTRUMENT_CLASSIFY_INSTALLED_MODEL_DIR);
    if (options.help) {
        writeStdout(ic::usageText(defaultModel.path.string() + " (" + defaultModel.origin + ")"));
        return ic::exitClassified;
    }
    if (options.version) {
        writeStdout(options.modelDir ? ic::versionText(modelName(*options.modelDir), *options.modelDir + ", --model")
                                     : ic::versionText(modelName(defaultModel.path.string()),
                                                       defaultModel.path.string() + ", " + defaultModel.origin));
        return ic::exitClassified;
    }

    int status = ic::exitFilesFailed;
    try {
        status = run(options, defaultModel);
    } catch (const ic::UsageError& error) {
        usageFailed(error);
        status = ic::exitUsage;
    } catch (const ic::ResumeRefused& error) {
        // OUT is left untouched; the command line named the wrong file.
        std::fprintf(stderr, "%s: %s\n", programName, error.what());
        status = ic::exitUsage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", programName, error.what());
    }
    coreml::stopModelRuntime();
    return status;
}
