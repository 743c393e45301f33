// The built instrument-classify executable end to end: generated audio files, a
// tiny TorchScript model, JSON and table output, exit statuses and messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instrument_classify_args.h"
#include "instrument_classify_names.h"
#include "support/AudioFiles.h"
#include "support/ServiceProcess.h"
#include "support/TempFiles.h"
#include "support/TestModels.h"

// Runs the command-line tool as a child process and compares its output, messages and exit status
// with exact expectations. Most tests go through runTool, which captures into files; those that
// need a pipe, a terminal or a signal use runToolWith, whose readUntilEnd loop drains the streams
// while the tool runs. Both hand back a ToolRun, whose text the tests split with lines() or parse
// as JSON. The fixture supplies a one-second tone and a model with a constant answer, while the
// segment tests build a longer file and models that react to it. The declaration below is the
// environment both runners pass on to posix_spawn.
extern char** environ;

namespace fs = std::filesystem;
using coreml::testing::TempDir;
using nlohmann::json;
namespace ic = instrument_classify;

namespace {

// What one finished run left behind. An exitStatus of -1 means no normal exit was seen;
// runToolWith reports death by a signal as 128 plus the signal number instead, while runTool keeps
// -1 for it.
struct ToolRun {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps CRLF, NUL and audio bytes as they are, which the byte-for-byte comparisons
// need. A file that cannot be opened gives an empty string rather than an error; the polling of
// /proc in the Ctrl-C test relies on that.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the executable with stdin from /dev/null and stdout/stderr into files, so
// that stderr is not a terminal (no progress bar) and nothing can fill a pipe.
ToolRun runTool(const std::vector<std::string>& args, const std::string& executable = INSTRUMENT_CLASSIFY_EXE) {
    const TempDir capture;
    const std::string outPath = (capture / "out").string();
    const std::string errPath = (capture / "err").string();

    // File actions are carried out in the child, in the order added, before the executable starts,
    // so the test's own descriptors 0 to 2 stay untouched.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // Every string must be in argvText before a pointer is taken: argv points into these strings,
    // and a later growth of the vector could move them. The first entry is the program's own name
    // by convention.
    std::vector<std::string> argvText = {executable};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argvText) argv.push_back(arg.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    pid_t pid = 0;
    // The path is used as given, without a PATH search. posix_spawn returns an error number
    // instead of setting errno, so any value but 0 means no child was started.
    const int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + executable);

    int status = 0;
    // A signal arriving in the test process can cut the wait short with EINTR; only then is it
    // repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ToolRun run;
    // An exit status exists only after a normal exit, so WEXITSTATUS is asked for after WIFEXITED
    // has said so.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

// Reads what `fds` offer until each has ended (a terminal ends when its other side
// closes), calling `tick` about every 50 ms meanwhile; closes them. One thread.
std::vector<std::string> readUntilEnd(std::vector<int> fds, const std::function<void()>& tick) {
    // One text per descriptor, at the same index as in `fds`, so callers can tell the streams
    // apart however their output interleaves.
    std::vector<std::string> texts(fds.size());
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    size_t open = fds.size();
    char buffer[4096];
    while (open > 0) {
        if (tick) tick();
        // The 50 ms limit brings the loop back to `tick` even when the tool prints nothing. An
        // interrupted poll counts as an empty round; any other failure ends the reading.
        if (::poll(polled.data(), polled.size(), 50) < 0 && errno != EINTR) break;
        for (size_t i = 0; i < polled.size(); ++i) {
            // An ended stream keeps its slot with descriptor -1, which poll skips; removing it
            // instead would shift the indexes shared with `texts`.
            if (polled[i].fd < 0 || polled[i].revents == 0) continue;
            // A hang-up also sets revents, though only POLLIN was asked for, so the read is what
            // tells data from the end. A pipe ends with 0; a Linux pseudo-terminal whose other
            // side has closed ends with an error. Both fall through to the close below.
            const ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                texts[i].append(buffer, static_cast<size_t>(n));
                continue;
            }
            ::close(polled[i].fd);
            polled[i].fd = -1;
            --open;
        }
    }
    return texts;
}

// Where the executable's standard streams lead, for runs that need more than files.
struct ToolStreams {
    // Opened by the child as its descriptor 0. It has no effect when stdinHeldOpen is set.
    std::string stdinFile = "/dev/null";
    bool stdinHeldOpen = false;   // stdin a pipe that stays open (and empty) until the tool ends
    bool stdoutPipe = false;      // stdout a pipe instead of a file
    bool stderrTerminal = false;  // stderr a pseudo-terminal
    // Called with the process id about every 50 ms while the tool runs (to interrupt it, say).
    std::function<void(pid_t)> whileRunning;
};

// Runs the executable with its streams as `streams` says; stdout and stderr are read
// as they come, so neither can fill up.
ToolRun runToolWith(const std::vector<std::string>& args, const ToolStreams& streams) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Holds the read end of the stdin pipe, if there is one. The child needs it only until it is
    // duplicated onto descriptor 0, and the parent only until the child has been started.
    std::vector<int> parentEnds;  // closed in the child
    int stdinWrite = -1;
    if (streams.stdinHeldOpen) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        // The parent keeps this write end and writes nothing to it, so a tool reading stdin
        // blocks: it gets neither data nor an end of file.
        stdinWrite = fds[1];
        parentEnds.push_back(fds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, streams.stdinFile.c_str(), O_RDONLY, 0);
    }
    // The pipe is made even when stdout goes to a file. Then nobody writes to it, it ends as soon
    // as the write ends are closed, and readUntilEnd can treat both cases alike.
    int outFds[2];
    if (::pipe(outFds) != 0) throw std::runtime_error("pipe");
    const TempDir capture;
    const std::string outPath = (capture / "out").string();
    if (streams.stdoutPipe) {
        posix_spawn_file_actions_adddup2(&actions, outFds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    int errRead = -1;
    int errWrite = -1;
    if (streams.stderrTerminal) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal. The side opened here is the one the test reads; the tool gets the other.
        errRead = ::posix_openpt(O_RDWR | O_NOCTTY);
        // The other side can be opened only after grantpt and unlockpt have succeeded.
        if (errRead < 0 || ::grantpt(errRead) != 0 || ::unlockpt(errRead) != 0) throw std::runtime_error("pty");
        errWrite = ::open(::ptsname(errRead), O_RDWR | O_NOCTTY);
    } else {
        int errFds[2];
        if (::pipe(errFds) != 0) throw std::runtime_error("pipe");
        errRead = errFds[0];
        errWrite = errFds[1];
    }
    // The duplications have to come before the closes below, because the actions run in order and
    // the originals must still be open when they are copied onto 0, 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, errWrite, 2);
    // The child must not keep the originals. With its own copy of stdinWrite, for instance, it
    // would itself be a writer of the pipe it reads from. Descriptors still at -1 were not used in
    // this run.
    for (int fd : {outFds[0], outFds[1], errRead, errWrite, stdinWrite}) {
        if (fd >= 0) posix_spawn_file_actions_addclose(&actions, fd);
    }
    for (int fd : parentEnds) posix_spawn_file_actions_addclose(&actions, fd);

    std::vector<std::string> argvText = {INSTRUMENT_CLASSIFY_EXE};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Once the child has its copies, the parent drops these ends. If it kept a write end of stdout
    // or stderr, that stream would not end when the tool exits and readUntilEnd would loop on.
    for (int fd : parentEnds) ::close(fd);
    ::close(outFds[1]);
    ::close(errWrite);
    if (spawned != 0) throw std::runtime_error("cannot start the tool");

    ToolRun run;
    // The callback runs on this thread, between polls, and before waitpid has collected the child.
    // The process id therefore still belongs to the tool, even if it has already exited, and can
    // be signalled or looked up in /proc.
    const std::vector<std::string> texts = readUntilEnd({outFds[0], errRead}, [&] {
        if (streams.whileRunning) streams.whileRunning(pid);
    });
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Closed only after the tool has ended, which is what keeps its stdin open for the whole run.
    if (stdinWrite >= 0) ::close(stdinWrite);
    // texts follows the order of the descriptors passed in: index 0 is the stdout pipe, index 1 is
    // stderr.
    run.out = streams.stdoutPipe ? texts[0] : readFile(outPath);
    run.err = texts[1];
    // 128 plus the signal number is the shell's convention. A tool that dies of SIGINT and one
    // that catches it and exits with 130 thus look the same here.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return run;
}

// Splits at line feeds only. A final line feed adds no empty entry, and the carriage return of a
// CSV row stays: "a\r\nb\r\n" gives "a\r" and "b\r". Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// In the order of the fixture model's outputs, so piano gets 0.7, violin 0.2 and drums 0.1. That
// is also the order of falling probability, so tests can compare ranked results with this list
// index by index.
const std::vector<std::string> labels = {"piano", "violin", "drums"};

// GoogleTest builds a fresh fixture for each test, so files added to dir_, or changes made to it,
// do not carry over from one test to the next.
class InstrumentClassifyCli : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed answer whatever the input: the tool is tested here, not the model.
        modelDir_ =
            coreml::testing::writeModelDir("def forward(self, x):\n    return torch.tensor([0.7, 0.2, 0.1])", labels);
        // 16000 samples at 16000 per second make exactly one second, the 1.000 that the CSV tests
        // expect as audio_seconds.
        tone_ = (dir_ / "tone.wav").string();
        coreml::testing::writeWav(tone_, coreml::testing::sine(16000, 440.0, 16000, 0.5f), 1, 16000);
    }

    // Scratch folder for the test's inputs. Tests create their own files beside tone.wav, and some
    // deliberately name files that are not there.
    TempDir dir_;
    std::string modelDir_;
    std::string tone_;
};

TEST_F(InstrumentClassifyCli, JsonLinesFollowInputOrderAndFailuresExitOne) {
    // The audio file lies two levels down, so finding it shows that folders are searched
    // recursively.
    fs::create_directories(dir_ / "folder" / "sub");
    const std::string flac = (dir_ / "folder" / "sub" / "tone.flac").string();
    coreml::testing::convertWithFfmpeg(tone_, flac);
    const std::string garbage = (dir_ / "garbage.wav").string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the tool starts.
    std::ofstream(garbage) << "this is not audio";
    const std::string missing = (dir_ / "missing.wav").string();

    const ToolRun run =
        runTool({"--model", modelDir_, "--json", "--jobs", "2", missing, tone_, (dir_ / "folder").string(), garbage});
    EXPECT_EQ(run.exitStatus, 1);
    const std::vector<std::string> out = lines(run.out);
    // Four lines for four arguments, since the folder stands for the single FLAC inside it. This
    // has to be an ASSERT, because the lines are indexed below.
    ASSERT_EQ(out.size(), 4u) << run.out;

    // Every line names the model that answered: its folder and a short hash of its files.
    const json model = json::parse(out[0])["model"];
    EXPECT_EQ(model["folder"], modelDir_);
    EXPECT_EQ(model["hash"].get<std::string>().size(), 12u);
    const json first = json::parse(out[0]);
    // The whole object is compared, so an extra or absent field fails too. `model` comes from this
    // same line and proves nothing here; its contents are checked just above, and its sameness on
    // the other lines further down.
    EXPECT_EQ(first, (json{{"file", missing},
                           {"ok", false},
                           {"error", "file-missing"},
                           {"message", "Audio file not found: " + missing},
                           {"model", model}}));

    for (const auto& [line, file] : {std::pair{out[1], tone_}, std::pair{out[2], flac}}) {
        const json result = json::parse(line);
        EXPECT_EQ(result["file"], file);
        EXPECT_EQ(result["ok"], true);
        EXPECT_EQ(result["label"], "piano");
        // The model's output is taken as probabilities already. A softmax over 0.7, 0.2 and 0.1
        // would turn the first into about 0.46.
        EXPECT_NEAR(result["confidence"].get<double>(), 0.7, 1e-6);
        ASSERT_EQ(result["topProbs"].size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(result["topProbs"][i]["label"], labels[i]);
        EXPECT_GT(result["durationMs"].get<double>(), 0.0);
        EXPECT_EQ(result["warnings"], json::array());
    }

    const json bad = json::parse(out[3]);
    for (const std::string& line : out) EXPECT_EQ(json::parse(line)["model"], model) << line;
    EXPECT_EQ(bad["file"], garbage);
    EXPECT_EQ(bad["ok"], false);
    // Only the presence of a message is checked here; the exact wording for such files is pinned
    // in PlainWordsForFilesThatAreNotWholeAudio.
    EXPECT_FALSE(bad["message"].get<std::string>().empty());

    // The summary reaches stderr; the core's diagnostics do not.
    EXPECT_NE(run.err.find("instrument-classify: 2 of 4 files failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("[coreml-helper]"), std::string::npos) << run.err;
}

TEST_F(InstrumentClassifyCli, TableIsTheDefaultOutput) {
    const ToolRun run = runTool({"--model", modelDir_, tone_});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::vector<std::string> out = lines(run.out);
    // A header and one row for the file.
    ASSERT_EQ(out.size(), 2u) << run.out;
    EXPECT_TRUE(out[0].starts_with("FILE ")) << out[0];
    const std::string row = out[1];
    EXPECT_TRUE(row.starts_with(tone_ + "  piano ")) << row;
    // Labels are padded to a common width: "drums" gets one more space than "violin", so the
    // percentages of the two line up.
    EXPECT_TRUE(row.ends_with("70.0%  violin  20.0%  drums   10.0%")) << row;
    EXPECT_EQ(run.err, "");  // not a terminal: no progress bar; quiet: no diagnostics
}

TEST_F(InstrumentClassifyCli, TopAndVerbose) {
    const ToolRun run = runTool({"--model", modelDir_, "--top", "1", "--json", "--verbose", tone_});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // Parsing the whole of stdout also proves that it holds a single JSON document, because a
    // second row or a stray diagnostic would make the parser throw. The model has three labels, so
    // one entry means --top took effect.
    EXPECT_EQ(json::parse(run.out)["topProbs"].size(), 1u);
    // The counterpart of the check in the JSON lines test, where the same prefix must be absent
    // without --verbose.
    EXPECT_NE(run.err.find("[coreml-helper] mel concurrency limit="), std::string::npos) << run.err;
}

TEST_F(InstrumentClassifyCli, DefaultModelIsFoundBesideTheExecutable) {
    // A copy of the tool in <root>/bin finds <root>/models/instrument-family.
    const TempDir root;
    fs::create_directories(root / "bin");
    const fs::path copy = root / "bin" / "instrument-classify";
    fs::copy_file(INSTRUMENT_CLASSIFY_EXE, copy);
    fs::create_directories(root / "models");
    // The model's files go directly into instrument-family, the folder name the lookup expects
    // beside bin.
    fs::copy(modelDir_, root / "models" / "instrument-family", fs::copy_options::recursive);

    // The second argument makes runTool start the copy, so the expected path depends on where the
    // copy lies and not on the build folder.
    const ToolRun help = runTool({"--help"}, copy.string());
    EXPECT_EQ(help.exitStatus, 0);
    const std::string expected =
        "default: " + (root / "models" / "instrument-family").string() + " (next to the executable)";
    EXPECT_NE(help.out.find(expected), std::string::npos) << help.out;

    // Without --model, a correct label can come only from the model found by the default lookup.
    const ToolRun run = runTool({"--json", tone_}, copy.string());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(json::parse(run.out)["label"], "piano");
}

TEST_F(InstrumentClassifyCli, FailuresBeforeClassifying) {
    const TempDir empty;
    // One command line that must stop before any result. errContains needs to be only a part of
    // stderr, so a case can pin the first words or a whole line including its line feed.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitStatus;
        std::string errContains;
    };
    // The cases tell the kinds of failure apart by status: 2 for a command line that cannot be
    // used, exitModelFailed for a model folder that is not there, and 1 for inputs that hold no
    // audio.
    const Case cases[] = {
        {"unknown option", {"--bogus", tone_}, 2, "instrument-classify: unknown option '--bogus'\nTry "},
        {"no inputs", {"--json"}, 2, "no audio files or folders given"},
        {"model missing",
         {"--model", (empty / "nope").string(), tone_},
         ic::exitModelFailed,
         "instrument-classify: model folder not found: " + (empty / "nope").string() +
             " (it needs model.pt and labels.txt or config.json)\n"},
        {"model missing for --labels",
         {"--labels", "--model", (empty / "nope").string()},
         ic::exitModelFailed,
         "instrument-classify: model folder not found: "},
        {"folder without audio",
         {"--model", modelDir_, empty.path().string()},
         1,
         "instrument-classify: no audio files in " + empty.path().string() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.out, "");  // stdout carries results only
        EXPECT_NE(run.err.find(c.errContains), std::string::npos) << run.err;
    }
}

TEST_F(InstrumentClassifyCli, MissingInputsAreReportedWithoutLoadingTheModel) {
    const std::string missing = (dir_ / "missing.wav").string();
    // Both the audio file and the model folder are missing. Status 1 and an stderr without the
    // word "model" show that the input is dealt with first and the model is not asked for when no
    // file is left to classify.
    const ToolRun run = runTool({"--model", (dir_ / "no-model").string(), missing});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err.find("model"), std::string::npos) << run.err;
    const std::vector<std::string> out = lines(run.out);
    ASSERT_EQ(out.size(), 2u) << run.out;
    // In the table an error takes the place of the label and percentages, in the row of its file.
    EXPECT_EQ(out[1], missing + "  error: file not found");
}

TEST_F(InstrumentClassifyCli, VersionAndLabels) {
    // --version names the model a run would use: the default one, or --model's.
    const ToolRun version = runTool({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_TRUE(version.out.starts_with("instrument-classify ")) << version.out;
    EXPECT_NE(version.out.find("\nmodel: instrument-family ("), std::string::npos) << version.out;
    const ToolRun withModel = runTool({"--version", "--model", modelDir_});
    // The expected text comes from the function in the tool's own header. The check is therefore
    // about which name and place are passed in, the folder's last component and its path marked
    // with --model, and not about the layout.
    EXPECT_EQ(withModel.out, ic::versionText(fs::path(modelDir_).filename().string(), modelDir_ + ", --model"));
    const ToolRun labelList = runTool({"--labels", "--model", modelDir_});
    EXPECT_EQ(labelList.exitStatus, 0) << labelList.err;
    // One label per line in the model's output order, which is not alphabetical.
    EXPECT_EQ(labelList.out, "piano\nviolin\ndrums\n");
}

TEST_F(InstrumentClassifyCli, CsvQuotesNamesAndSilenceIsANoteNotAnError) {
    // The comma and the quotes both force quoting in CSV, and the quotes must be doubled as well.
    const std::string odd = (dir_ / "take 1, \"live\".wav").string();
    fs::copy_file(tone_, odd);
    const std::string silent = (dir_ / "silent.wav").string();
    // 32000 zero samples at 16000 per second are two seconds of silence, the 2.000 in the last
    // column.
    coreml::testing::writeWav(silent, std::vector<float>(32000, 0.0f), 1, 16000);

    const ToolRun csv = runTool({"--model", modelDir_, "--csv", odd, silent});
    EXPECT_EQ(csv.exitStatus, 0) << csv.err;
    std::string quoted = "\"";
    // Builds the field by the CSV rule: a name ending in take 1, "live".wav becomes one ending in
    // take 1, ""live"".wav, with a quote at either end.
    for (char c : odd) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    // A file without sound carries no instrument label; both carry their audio's length.
    EXPECT_EQ(csv.out, "file,label,confidence,note,error,message,audio_seconds\r\n" + quoted +
                           ",piano,0.7000,,,,1.000\r\n" + silent + ",,,no sound in file,,,2.000\r\n");

    const ToolRun table = runTool({"--model", modelDir_, silent});
    // Silence is a finding and not a failure, so the status stays 0 and the text goes where a
    // label would stand, without the "error:" prefix.
    EXPECT_EQ(table.exitStatus, 0) << table.err;
    ASSERT_EQ(lines(table.out).size(), 2u) << table.out;
    EXPECT_EQ(lines(table.out)[1], silent + "  no sound in file");
}

TEST_F(InstrumentClassifyCli, VerboseLinesNameTheirFile) {
    const ToolRun run = runTool({"--model", modelDir_, "--verbose", tone_});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The path appears twice: once as the prefix that ties the line to its file, and once in the
    // diagnostic itself.
    EXPECT_NE(run.err.find(tone_ + ": [coreml-helper] classify start path=" + tone_ + "\n"), std::string::npos)
        << run.err;
    // The one-second tone fits into a single chunk, hence 1/1.
    EXPECT_NE(run.err.find(tone_ + ": [coreml-helper] chunk 1/1 done"), std::string::npos) << run.err;
}

TEST_F(InstrumentClassifyCli, StandardInputAndEveryContainerInAFolder) {
    ToolStreams fromTone;
    fromTone.stdinFile = tone_;
    const ToolRun piped = runToolWith({"--model", modelDir_, "--json", "-"}, fromTone);
    EXPECT_EQ(piped.exitStatus, 0) << piped.err;
    const json result = json::parse(piped.out);
    // Audio from stdin has no path, so the argument "-" itself is reported as the file.
    EXPECT_EQ(result["file"], "-");
    EXPECT_EQ(result["label"], "piano");
    EXPECT_NEAR(result["audioSeconds"].get<double>(), 1.0, 1e-3);

    // Audio in video containers (and ones named for audio books) is found in a folder;
    // files that are not audio are counted, not classified.
    const fs::path folder = dir_ / "media";
    fs::create_directories(folder);
    coreml::testing::convertWithFfmpeg(tone_, folder / "a.webm", "-c:a libopus");
    coreml::testing::convertWithFfmpeg(tone_, folder / "b.mov", "-c:a aac");
    coreml::testing::convertWithFfmpeg(tone_, folder / "c.mkv", "-c:a flac");
    // "-f mp4" names the container outright, so it does not depend on what ffmpeg makes of the
    // .m4b ending.
    coreml::testing::convertWithFfmpeg(tone_, folder / "d.m4b", "-c:a aac -f mp4");
    std::ofstream(folder / "cover.jpg") << "not audio";
    std::ofstream(folder / "notes.txt") << "not audio";
    const ToolRun run = runTool({"--model", modelDir_, "--csv", folder.string()});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::vector<std::string> rows = lines(run.out);
    // The header and the four media files; the picture and the text file get no row.
    ASSERT_EQ(rows.size(), 5u) << run.out;
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i].find(",piano,0.7000,"), std::string::npos) << rows[i];
    // Comparing all of stderr also shows that the skipped files are given as one count and not
    // listed by name, and that they do not change the exit status.
    EXPECT_EQ(run.err, "instrument-classify: skipped 2 files in the folders as not audio\n");
}

// Files that are no audio, or damaged audio (a FLAC cut inside a frame included), are
// named so in every output; a file that decodes cleanly but ends early is classified
// with a warning saying where it ends.
TEST_F(InstrumentClassifyCli, PlainWordsForFilesThatAreNotWholeAudio) {
    // Three seconds of tone, long enough that a cut at a third or at half of the file falls
    // visibly inside it.
    coreml::testing::writeWav(dir_ / "long.wav", coreml::testing::sine(3 * 44100, 440.0, 44100, 0.5f), 1, 44100);
    coreml::testing::convertWithFfmpeg(dir_ / "long.wav", dir_ / "long.flac");
    const std::string flac = readFile(dir_ / "long.flac");
    const std::string wav = readFile(dir_ / "long.wav");
    // The first third stays intact, so the file is still recognised as FLAC and decoding starts;
    // everything after it is noise.
    std::string damaged = flac;
    // With a fixed seed std::mt19937 gives the same numbers everywhere, so the damage is the same
    // in each run. Both loops draw from this one generator: changing the first one's length also
    // changes the bytes of randomBytes.
    std::mt19937 generator(26);
    for (size_t i = flac.size() / 3; i < flac.size(); ++i) damaged[i] = static_cast<char>(generator());
    std::string randomBytes(20000, '\0');
    for (char& byte : randomBytes) byte = static_cast<char>(generator());
    struct Case {
        const char* name;
        std::string contents;
        const char* message;  // nullptr: classified
    };
    // The steady tone is spread about evenly over the bytes, so a third of the file ends near 1 s
    // and half near 1.5 s, both shown as 0:01. The halved WAV merely stops early: its samples are
    // sound as far as they go, so it is classified.
    const Case cases[] = {
        {"empty.mp3", "", "empty file"},
        {"text.mp3", "this is not audio, just a line of text\n", "not an audio file"},
        {"random.flac", randomBytes, "not an audio file"},
        {"damaged.flac", damaged, "damaged audio at 0:01 (Invalid data found when processing input)"},
        {"cut.flac", flac.substr(0, flac.size() / 2),
         "damaged audio at 0:01 (Invalid data found when processing input)"},
        {"cut.wav", wav.substr(0, wav.size() / 2), nullptr},
    };
    std::vector<std::string> args = {"--model", modelDir_};
    for (const Case& c : cases) {
        coreml::testing::writeTextFile(dir_ / c.name, c.contents);
        args.push_back((dir_ / c.name).string());
    }
    // The output flag must stay the last argument, because the next runs replace or remove it
    // there to send the same files through all three formats.
    args.push_back("--json");
    const ToolRun jsonRun = runTool(args);
    args.back() = "--csv";
    const ToolRun csvRun = runTool(args);
    args.pop_back();
    const ToolRun tableRun = runTool(args);
    const std::vector<std::string> jsonLines = lines(jsonRun.out);
    const std::vector<std::string> csvLines = lines(csvRun.out);
    const std::vector<std::string> tableLines = lines(tableRun.out);
    ASSERT_EQ(jsonLines.size(), std::size(cases)) << jsonRun.out;
    // CSV and table begin with a header, JSON lines do not. That is why the loop reads index i
    // from one and i + 1 from the other two.
    ASSERT_EQ(csvLines.size(), std::size(cases) + 1) << csvRun.out;
    ASSERT_EQ(tableLines.size(), std::size(cases) + 1) << tableRun.out;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const json parsed = json::parse(jsonLines[i]);
        if (c.message == nullptr) {
            EXPECT_EQ(parsed["ok"], true);
            EXPECT_GT(parsed["audioSeconds"].get<double>(), 1.0);  // what the first half holds
            EXPECT_LT(parsed["audioSeconds"].get<double>(), 2.0);
            // 0:03 is the length the WAV header still states, and 0:01 is where the samples really
            // stop, at about 1.5 s.
            EXPECT_EQ(parsed["warnings"], json::array({"audio ends at 0:01 of 0:03"})) << jsonLines[i];
            continue;
        }
        EXPECT_EQ(parsed["message"], c.message);
        // The CSV's error column holds the JSON's code, the message follows it.
        const std::string code = parsed["error"].get<std::string>();
        // After the message comes an empty audio_seconds field, hence the comma, and then the
        // carriage return that lines() leaves in place. None of these messages holds a comma or a
        // quote, so they stand unquoted.
        EXPECT_TRUE(csvLines[i + 1].ends_with("," + code + "," + c.message + ",\r")) << csvLines[i + 1];
        EXPECT_TRUE(tableLines[i + 1].ends_with(std::string("error: ") + c.message)) << tableLines[i + 1];
    }
}

// The progress line is drawn only where it cannot cut into the rows: never when
// stdout is a pipe, even with stderr a terminal, unless asked for.
TEST_F(InstrumentClassifyCli, ProgressOnlyWhereItCannotCorruptTheRows) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        bool stdoutPipe;
        bool drawn;
    };
    // The first two cases fix the default, which depends on stdout alone because stderr is a
    // terminal throughout. The last two show each flag overriding that default.
    const Case cases[] = {
        {"stdout a pipe", {}, true, false},
        {"stdout a file", {}, false, true},
        {"--no-progress", {"--no-progress"}, false, false},
        {"--progress", {"--progress"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second path names no existing file, which gives two inputs and one failure for the
        // counts checked below.
        std::vector<std::string> args = {"--model", modelDir_, tone_, tone_ + "x"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        ToolStreams streams;
        streams.stdoutPipe = c.stdoutPipe;
        streams.stderrTerminal = true;
        const ToolRun run = runToolWith(args, streams);
        EXPECT_EQ(run.exitStatus, 1);  // the second file is missing
        EXPECT_EQ(lines(run.out).size(), 3u) << run.out;
        // The table uses bare line feeds, so a carriage return in stdout could only have come from
        // the progress line.
        EXPECT_EQ(run.out.find('\r'), std::string::npos);
        // Looks for the bar's first state, 0 of 2 files, and requires it to be present exactly
        // when the case says so. The summary checked next must appear either way.
        EXPECT_EQ(run.err.find("]  0/2  0:00") != std::string::npos, c.drawn) << run.err;
        EXPECT_NE(run.err.find("1 of 2 files failed"), std::string::npos) << run.err;
    }
}

TEST_F(InstrumentClassifyCli, CtrlCSaysHowFarItGot) {
    ToolStreams streams;
    streams.stdinHeldOpen = true;  // the tool waits for audio that never ends
    streams.stderrTerminal = true;
    // Plain variables are enough for the state shared with the callback, because readUntilEnd
    // calls it on this same thread.
    bool interrupted = false;
    const auto start = std::chrono::steady_clock::now();
    streams.whileRunning = [&](pid_t pid) {
        // Interrupt once the tool waits in read(0, ...) (Linux names the call it blocks
        // in), or after half a minute whatever it does.
        const bool reading = readFile("/proc/" + std::to_string(pid) + "/syscall").starts_with("0 0x0 ");
        // The flag limits this to one signal; the callback goes on being called until the tool has
        // closed its streams.
        if (!interrupted && (reading || std::chrono::steady_clock::now() - start > std::chrono::seconds(30))) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
    };
    const ToolRun run = runToolWith({"--model", modelDir_, "-"}, streams);
    EXPECT_EQ(run.exitStatus, 128 + SIGINT);
    // The terminal turns each line feed into CR LF on output, hence the ending. Using ends_with
    // shows that nothing is printed after this message.
    EXPECT_TRUE(run.err.ends_with("instrument-classify: interrupted after 0 of 1 file\r\n")) << run.err;
}

// Silence 0-20 s, "drums" (a low tone) 20-40 s, silence 40-80 s, "strings" (a high
// tone) 80-120 s: the timeline is in the file's own time and shows the silences.
TEST(InstrumentClassifySegments, TimelineShowsTheSilencesInTheFilesOwnTime) {
    const TempDir dir;
    const int rate = 16000;
    const std::string file = (dir / "mix.wav").string();
    coreml::testing::writeWav(file, coreml::testing::silenceLowSilenceHigh(rate), 1, rate);
    // The model compares two halves of the input's last axis: the mean of the first 64 bands
    // scores "drums", that of the rest "strings". The low tone raises the first and the high tone
    // the second.
    const std::string model = coreml::testing::writeModelDir(
        "def forward(self, x):\n    return torch.stack([x[0, :, :64].mean(), x[0, :, 64:].mean()])",
        {"drums", "strings"});

    // This local variable hides the file's `json` alias, so the type is written out as
    // nlohmann::json in the rest of the test.
    const ToolRun json = runTool({"--model", model, "--json", "--segments", file});
    EXPECT_EQ(json.exitStatus, 0) << json.err;
    const nlohmann::json parsed = nlohmann::json::parse(json.out);
    EXPECT_NEAR(parsed["audioSeconds"].get<double>(), 120.0, 1e-6);
    // Length in seconds shared by two intervals, or 0 when they do not touch. For a segment 19 to
    // 41 against the silence 0 to 20 it is min(41, 20) - max(19, 0) = 1.
    auto overlap = [](double start, double end, double from, double to) {
        return std::max(0.0, std::min(end, to) - std::max(start, from));
    };
    double soundCovered = 0;
    size_t silences = 0;
    for (const nlohmann::json& segment : parsed["segments"]) {
        const double start = segment["start"].get<double>();
        const double end = segment["end"].get<double>();
        const std::string label = segment["label"].get<std::string>();
        SCOPED_TRACE(segment.dump());
        if (label == "silence") {
            ++silences;
            // Silence is not an answer of the model, so it carries no confidence.
            EXPECT_FALSE(segment.contains("confidence"));
            continue;
        }
        // Borders need not be exact: a segment with sound may reach into each silent stretch by up
        // to 1.5 s in total, and the start and end checks below narrow the outer edges to 1 s.
        EXPECT_LE(overlap(start, end, 0, 20), 1.5);
        EXPECT_LE(overlap(start, end, 40, 80), 1.5);
        if (label == "drums") {
            EXPECT_GE(start, 19.0);
            EXPECT_LE(end, 41.0);
        } else {
            EXPECT_EQ(label, "strings");
            EXPECT_GE(start, 79.0);
            EXPECT_LE(end, 121.0);
        }
        // Adds up how much of the real sound the segments cover. Of the 20 + 40 = 60 seconds at
        // least 48 must be found, so segments that are correct but far too short fail as well.
        soundCovered += overlap(start, end, 20, 40) + overlap(start, end, 80, 120);
    }
    EXPECT_EQ(silences, 2u) << json.out;
    EXPECT_GE(soundCovered, 0.8 * 60) << json.out;

    const ToolRun table = runTool({"--model", model, "--segments", "--top", "1", file});
    EXPECT_EQ(table.exitStatus, 0) << table.err;
    const std::vector<std::string> out = lines(table.out);
    // The header, the file's own row and four segments, which start at index 2.
    ASSERT_EQ(out.size(), 6u) << table.out;
    EXPECT_EQ(out[2], "  0:00\u20130:20  silence") << table.out;
    EXPECT_TRUE(out[3].starts_with("  0:20\u20130:40  drums ")) << table.out;
    EXPECT_EQ(out[4], "  0:40\u20131:20  silence") << table.out;
    EXPECT_TRUE(out[5].starts_with("  1:20\u20132:00  strings ")) << table.out;
}

// A multi-label model names every family whose probability reaches its threshold; its
// scores are its own probabilities (no softmax), whether forward returns logits or
// sigmoid outputs.
TEST_F(InstrumentClassifyCli, MultiLabelModelNamesEveryFamilyPresent) {
    const std::vector<std::string> families = {"drums", "bass", "guitar", "keys"};
    // sigmoid: drums 0.881, bass 0.5 (its threshold exactly), guitar 0.047, keys 0.731
    // (below its own 0.8).
    const std::string logits = coreml::testing::writeMultiLabelModelDir(
        "def forward(self, x):\n    return torch.tensor([2.0, 0.0, -3.0, 1.0])", families, R"({"keys": 0.8})");
    // Returns what the sigmoid makes of the other model's logits, so each check in the loop below
    // must give the same result for both.
    const std::string sigmoids = coreml::testing::writeMultiLabelModelDir(
        "def forward(self, x):\n    return torch.sigmoid(torch.tensor([2.0, 0.0, -3.0, 1.0]))", families,
        R"({"keys": 0.8})");
    // The sigmoid worked out by hand: 1 / (1 + e^-2) is 0.8808 and 1 / (1 + e^-1) is 0.7311. If
    // the tool applied a sigmoid to values that had already been through one, drums would come out
    // near 0.71.
    const double drums = 1 / (1 + std::exp(-2.0));
    const double keys = 1 / (1 + std::exp(-1.0));

    for (const std::string& model : {logits, sigmoids}) {
        SCOPED_TRACE(model == logits ? "logits" : "sigmoid outputs");
        const ToolRun table = runTool({"--model", model, tone_});
        EXPECT_EQ(table.exitStatus, 0) << table.err;
        const std::vector<std::string> out = lines(table.out);
        ASSERT_EQ(out.size(), 2u) << table.out;
        // The FILE column is as wide as the longest path, here the only one, so the four letters
        // are padded by the path's length less four.
        EXPECT_EQ(out[0], "FILE" + std::string(tone_.size() - 4, ' ') + "  INSTRUMENTS");
        // Bass is named because reaching the threshold is enough. Keys is more probable at 73.1%
        // but stays below its own 0.8, so it is left out.
        EXPECT_EQ(out[1], tone_ + "  drums 88.1%, bass 50.0%");

        const ToolRun jsonRun = runTool({"--model", model, "--json", tone_});
        EXPECT_EQ(jsonRun.exitStatus, 0) << jsonRun.err;
        const json result = json::parse(jsonRun.out);
        EXPECT_EQ(result["label"], "drums");
        EXPECT_NEAR(result["confidence"].get<double>(), drums, 1e-6);
        // topProbs ranks all families by probability whatever their thresholds, so keys stands
        // before bass here although it is not among the instruments.
        const std::vector<std::pair<std::string, double>> ranked = {
            {"drums", drums}, {"keys", keys}, {"bass", 0.5}, {"guitar", 1 / (1 + std::exp(3.0))}};
        ASSERT_EQ(result["topProbs"].size(), ranked.size());
        for (size_t i = 0; i < ranked.size(); ++i) {
            EXPECT_EQ(result["topProbs"][i]["label"], ranked[i].first);
            EXPECT_NEAR(result["topProbs"][i]["prob"].get<double>(), ranked[i].second, 1e-6);
        }
        ASSERT_EQ(result["instruments"].size(), 2u) << result.dump();
        EXPECT_EQ(result["instruments"][0]["label"], "drums");
        EXPECT_EQ(result["instruments"][0]["prob"], result["topProbs"][0]["prob"]);
        EXPECT_EQ(result["instruments"][1]["label"], "bass");
        // Compared exactly, since the sigmoid of 0 is 0.5 without rounding.
        EXPECT_EQ(result["instruments"][1]["prob"].get<double>(), 0.5);

        const ToolRun csv = runTool({"--model", model, "--csv", tone_});
        // The instruments share one field, separated by semicolons so that it needs no quoting.
        EXPECT_EQ(csv.out, "file,label,confidence,instruments,note,error,message,audio_seconds\r\n" + tone_ +
                               ",drums,0.8808,drums;bass,,,,1.000\r\n");
    }

    // Nothing reaches a threshold (speech, noise): said so, not a guess.
    const std::string none = coreml::testing::writeMultiLabelModelDir(
        "def forward(self, x):\n    return torch.tensor([-2.0, -1.0, -3.0, -4.0])", families);
    // The largest of the four logits is -1 for bass, and its sigmoid of 0.2689 is below one half.
    const ToolRun table = runTool({"--model", none, tone_});
    ASSERT_EQ(lines(table.out).size(), 2u) << table.out;
    EXPECT_EQ(lines(table.out)[1], tone_ + "  no instrument recognised");
    // An empty array says that the model looked and found nothing. A one-of-N model has no such
    // field at all, as checked below.
    EXPECT_EQ(json::parse(runTool({"--model", none, "--json", tone_}).out)["instruments"], json::array());
    // The label column still gives the best guess with its probability, while the instruments
    // column stays empty and the note marks the guess as weak.
    EXPECT_EQ(lines(runTool({"--model", none, "--csv", tone_}).out)[1],
              tone_ + ",bass,0.2689,,low confidence,,,1.000\r");

    // The one-of-N model beside it keeps its rows: no instruments anywhere.
    EXPECT_FALSE(json::parse(runTool({"--model", modelDir_, "--json", tone_}).out).contains("instruments"));
    EXPECT_TRUE(runTool({"--model", modelDir_, "--csv", tone_})
                    .out.starts_with("file,label,confidence,note,error,message,audio_seconds\r\n"));
}

// The families per segment in the file's own time: drums over the low tone, strings
// over the high one, "any" (always present) over both.
TEST(InstrumentClassifySegments, MultiLabelSegmentsNameTheirFamilies) {
    const TempDir dir;
    const int rate = 16000;
    const std::string file = (dir / "mix.wav").string();
    coreml::testing::writeWav(file, coreml::testing::silenceLowSilenceHigh(rate), 1, rate);
    // The factor 1000 drives the sigmoid close to 0 or 1, so a chunk holds either drums or
    // strings, not both. The constant 5 gives "any" a steady 0.9933, shown as 99%.
    const std::string model = coreml::testing::writeMultiLabelModelDir(
        "def forward(self, x):\n"
        "    d = (x[0, :, :64].mean() - x[0, :, 64:].mean()) * 1000.0\n"
        "    return torch.stack([d, -d, torch.tensor(5.0)])",
        {"drums", "strings", "any"});

    const ToolRun jsonRun = runTool({"--model", model, "--json", "--segments", file});
    EXPECT_EQ(jsonRun.exitStatus, 0) << jsonRun.err;
    const nlohmann::json parsed = nlohmann::json::parse(jsonRun.out);
    std::vector<std::string> fileFamilies;
    for (const nlohmann::json& family : parsed["instruments"]) fileFamilies.push_back(family["label"]);
    // Sorted so that the comparison does not depend on how the families are ranked.
    std::sort(fileFamilies.begin(), fileFamilies.end());
    // The file names every family one of its chunks hears; its probabilities stay its
    // chunks' mean: the low tone is a third of the kept audio (drums 1/3).
    EXPECT_EQ(fileFamilies, (std::vector<std::string>{"any", "drums", "strings"})) << parsed["instruments"].dump();
    // 20 of the 60 seconds with sound are low, so the mean for drums is 1/3; had the silence
    // counted, it would be 20 of 120. Although 1/3 is below one half, drums is among the file's
    // instruments, because single chunks reach the threshold.
    for (const nlohmann::json& family : parsed["topProbs"]) {
        if (family["label"] == "drums") {
            EXPECT_NEAR(family["prob"].get<double>(), 1.0 / 3, 0.02);
        }
    }
    for (const nlohmann::json& segment : parsed["segments"]) {
        SCOPED_TRACE(segment.dump());
        if (segment["label"] == "silence") {
            EXPECT_FALSE(segment.contains("instruments"));
            continue;
        }
        std::vector<std::string> families;
        for (const nlohmann::json& family : segment["instruments"]) families.push_back(family["label"]);
        std::sort(families.begin(), families.end());
        // The low tone ends at 40 s and the high one starts at 80 s, so an end of at most 41 s,
        // with one second of leeway, identifies the low segment.
        const bool low = segment["end"].get<double>() <= 41.0;
        EXPECT_EQ(families, (std::vector<std::string>{"any", low ? "drums" : "strings"}));
    }

    const ToolRun table = runTool({"--model", model, "--segments", file});
    const std::vector<std::string> out = lines(table.out);
    ASSERT_EQ(out.size(), 6u) << table.out;
    EXPECT_EQ(out[2], "  0:00\u20130:20  silence") << table.out;
    EXPECT_TRUE(out[3].starts_with("  0:20\u20130:40  ")) << table.out;
    EXPECT_NE(out[3].find("drums 100%"), std::string::npos) << table.out;
    EXPECT_NE(out[3].find("any 99%"), std::string::npos) << table.out;
    EXPECT_EQ(out[3].find("strings"), std::string::npos) << table.out;
    EXPECT_EQ(out[4], "  0:40\u20131:20  silence") << table.out;
    EXPECT_NE(out[5].find("strings 100%"), std::string::npos) << table.out;

    const ToolRun csv = runTool({"--model", model, "--csv", "--segments", file});
    const std::vector<std::string> rows = lines(csv.out);
    ASSERT_GE(rows.size(), 5u) << csv.out;
    EXPECT_EQ(rows[0], "file,start,end,label,confidence,instruments,note,error,message,audio_seconds\r");
    // Row 0 is the header and row 1 the first silence, so row 2 is the low tone. Drums comes
    // before "any" because its probability lies nearer to 1.
    EXPECT_NE(rows[2].find(",drums;any,"), std::string::npos) << csv.out;
    EXPECT_NE(rows.back().find(",strings;any,"), std::string::npos) << csv.out;
}

// --resume writes only to a results file of its own, of the same model: an audio file
// named by mistake, or results of another model, are refused (exit 2) and left byte
// for byte.
TEST_F(InstrumentClassifyCli, ResumeRefusesFilesNotItsOwnAndLeavesThemWhole) {
    coreml::testing::convertWithFfmpeg(tone_, dir_ / "victim.mp3");
    const std::string victim = readFile(dir_ / "victim.mp3");
    // Makes sure the test can catch the harm it is about: trimming an unfinished last line would
    // shorten this file only if it contains a line feed.
    ASSERT_NE(victim.find('\n'), std::string::npos);  // a line to be "cut off"
    const ToolRun mistaken = runTool({"--model", modelDir_, "--resume", (dir_ / "victim.mp3").string(), tone_});
    EXPECT_EQ(mistaken.exitStatus, 2);
    EXPECT_NE(mistaken.err.find("cannot resume " + (dir_ / "victim.mp3").string() + ": it is not a results file"),
              std::string::npos)
        << mistaken.err;
    EXPECT_EQ(readFile(dir_ / "victim.mp3"), victim);

    const std::string out = (dir_ / "out.jsonl").string();
    // The results file does not exist yet, so this run creates it with one record, which the next
    // lines read back.
    ASSERT_EQ(runTool({"--model", modelDir_, "--resume", out, tone_}).exitStatus, 0);
    const std::string written = readFile(out);
    const json model = json::parse(written)["model"];
    // Same labels but other numbers in the code, so the two models can be told apart only by
    // folder and hash, not by their labels.
    const std::string otherModel =
        coreml::testing::writeModelDir("def forward(self, x):\n    return torch.tensor([0.1, 0.2, 0.7])", labels);
    const ToolRun switched = runTool({"--model", otherModel, "--resume", out, tone_});
    EXPECT_EQ(switched.exitStatus, 2);
    EXPECT_NE(switched.err.find("it holds results of the model " + modelDir_ + " (hash " +
                                model["hash"].get<std::string>() + "), not of " + otherModel + " (hash "),
              std::string::npos)
        << switched.err;
    EXPECT_EQ(readFile(out), written);
    // The same model resumes, under any spelling of its folder.
    const ToolRun resumed = runTool({"--model", modelDir_ + "/.", "--resume", out, tone_});
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.err;
    // The tone is already recorded, so a resumed run adds nothing. An unchanged file also shows
    // that it was matched and not classified a second time.
    EXPECT_EQ(readFile(out), written);
}

// Names that are not UTF-8 or hold a line feed: JSON keeps their bytes, --resume finds
// them again, and NUL-separated lists (-0) carry them.
TEST_F(InstrumentClassifyCli, AnyFileNameSurvivesJsonListsAndResume) {
    fs::create_directories(dir_ / "odd");
    // A lone byte E9 is "é" in Latin-1 but not valid UTF-8. The hex escape ends at the dot, which
    // is no hex digit.
    const fs::path latin1 = dir_ / "odd" / "caf\xe9.wav";
    const fs::path lineFeed = dir_ / "odd" / "two\nlines.wav";
    fs::copy_file(tone_, latin1);
    fs::copy_file(tone_, lineFeed);
    const std::string out = (dir_ / "out.jsonl").string();
    const ToolRun first = runTool({"--model", modelDir_, "--resume", out, "--json", (dir_ / "odd").string()});
    EXPECT_EQ(first.exitStatus, 0) << first.err;
    const std::vector<std::string> rows = lines(first.out);
    ASSERT_EQ(rows.size(), 2u) << first.out;
    // JSON strings must be valid UTF-8, so this name is given as an object with the Base64 of its
    // bytes. The line feed in the other name can be escaped, so that one remains an ordinary
    // string on a single row.
    EXPECT_EQ(json::parse(rows[0])["file"], (json{{"bytes", ic::base64Encode(latin1.string())}}));
    EXPECT_EQ(json::parse(rows[1])["file"], lineFeed.string());
    EXPECT_EQ(json::parse(rows[1])["ok"], true);
    const ToolRun again = runTool({"--model", modelDir_, "--resume", out, "--list-files", (dir_ / "odd").string()});
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    // With --resume, --list-files prints only what is still to be done. Nothing is left here, so
    // both odd names were recognised from their records.
    EXPECT_EQ(again.out, "");

    const ToolRun listed = runTool({"--list-files", "-0", (dir_ / "odd").string()});
    // Adding the character '\0' appends a real NUL; the string literal "\0" would count as empty
    // and append nothing.
    EXPECT_EQ(listed.out, latin1.string() + '\0' + lineFeed.string() + '\0');
    coreml::testing::writeTextFile(dir_ / "list0", listed.out);
    const ToolRun fromList =
        runTool({"--model", modelDir_, "--csv", "--null", "--files-from", (dir_ / "list0").string()});
    EXPECT_EQ(fromList.exitStatus, 0) << fromList.err;
    // Compared as a whole and not by lines(), which would split the second name at its line feed.
    // That name is quoted because of it, while the Latin-1 name is written as raw bytes without
    // quotes.
    EXPECT_EQ(fromList.out, "file,label,confidence,note,error,message,audio_seconds\r\n" + latin1.string() +
                                ",piano,0.7000,,,,1.000\r\n\"" + lineFeed.string() + "\",piano,0.7000,,,,1.000\r\n");
}

// A FIFO is read as a stream, as "-" is; a character device is no audio file.
TEST_F(InstrumentClassifyCli, FifosAreStreamsAndDevicesAreRefused) {
    const fs::path fifo = dir_ / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string wav = readFile(tone_);
    // The writer waits for a reader only while the tool runs: a tool that never opens
    // the FIFO fails the test instead of hanging it.
    std::atomic<bool> toolDone{false};
    std::thread writer([&] {
        while (!toolDone) {
            // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody has it open
            // for reading, so the thread can try again each millisecond and still notice toolDone.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ::fcntl(fd, F_SETFL, 0);  // blocking again: the reader takes it all
            // A pipe holds less than a whole file may need, so one write can take only part of it;
            // `at` counts what has been accepted so far.
            for (size_t at = 0; at < wav.size();) {
                const ssize_t n = ::write(fd, wav.data() + at, wav.size() - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            ::close(fd);
            return;
        }
    });
    const ToolRun run = runTool({"--model", modelDir_, "--json", fifo.string(), "/dev/zero"});
    // Has to come before the join: if the tool never opened the FIFO, this flag is the only thing
    // that ends the writer's loop. The join in turn must happen before the function returns, as
    // the thread uses its local variables by reference.
    toolDone = true;
    writer.join();
    EXPECT_EQ(run.exitStatus, 1);
    const std::vector<std::string> rows = lines(run.out);
    ASSERT_EQ(rows.size(), 2u) << run.out << run.err;
    EXPECT_EQ(json::parse(rows[0])["label"], "piano") << rows[0];
    // /dev/zero never ends, so reading it as a stream would not finish; the message names the kind
    // of file instead.
    EXPECT_EQ(json::parse(rows[1])["message"], "not a regular file (a character device)") << rows[1];
}

// Run as an unprivileged user: an unreadable file is named with its reason, never as
// missing; unreadable folders are named on stderr and fail the run, whether named or
// met inside another; an unreadable model folder says permission.
TEST_F(InstrumentClassifyCli, UnreadableFilesAndFoldersAreNamed) {
    const std::optional<std::vector<std::string>> unprivileged =
        coreml::testing::unprivilegedPrefix(INSTRUMENT_CLASSIFY_EXE);
    if (!unprivileged) GTEST_SKIP() << "cannot run a process as an unprivileged user here";
    const fs::path locked = dir_ / "locked.wav";
    fs::copy_file(tone_, locked);
    fs::permissions(locked, fs::perms::none);
    fs::create_directories(dir_ / "unr" / "locked");
    fs::copy_file(tone_, dir_ / "unr" / "fine.wav");
    // The folder belongs to the user running the test, so owner-only rights shut out the
    // unprivileged one. fine.wav beside it stays readable and must still be classified.
    fs::permissions(dir_ / "unr" / "locked", fs::perms::owner_all);
    // The prefix is a command that runs another as the unprivileged user. Its first element
    // becomes the program runTool starts, and the rest go before the tool's path and arguments.
    auto asNobody = [&](std::vector<std::string> args) {
        std::vector<std::string> all(unprivileged->begin() + 1, unprivileged->end());
        all.push_back(INSTRUMENT_CLASSIFY_EXE);
        all.insert(all.end(), args.begin(), args.end());
        return runTool(all, unprivileged->front());
    };
    const ToolRun run = asNobody({"--model", modelDir_, "--json", locked.string(), (dir_ / "unr").string()});
    EXPECT_EQ(run.exitStatus, 1);
    const std::vector<std::string> rows = lines(run.out);
    // One row for the locked file and one for fine.wav. The folder that cannot be read gets no row
    // and is reported on stderr alone.
    ASSERT_EQ(rows.size(), 2u) << run.out << run.err;
    EXPECT_EQ(json::parse(rows[0])["error"], "helper-error");
    EXPECT_EQ(json::parse(rows[0])["message"], "cannot read audio file: Permission denied");
    EXPECT_EQ(json::parse(rows[1])["ok"], true);
    EXPECT_NE(run.err.find("cannot read folder " + (dir_ / "unr" / "locked").string() + ": Permission denied"),
              std::string::npos)
        << run.err;

    const ToolRun named = asNobody({"--model", modelDir_, (dir_ / "unr" / "locked").string()});
    // The locked folder is the only input here, so it alone causes status 1. It must not be
    // described as a folder without audio, since its contents are unknown.
    EXPECT_EQ(named.exitStatus, 1);
    EXPECT_NE(named.err.find("cannot read folder"), std::string::npos) << named.err;
    EXPECT_EQ(named.err.find("no audio files in"), std::string::npos) << named.err;

    fs::create_directories(dir_ / "model");
    // A copy of its own, so that taking the rights away does not touch modelDir_, which the runs
    // above use.
    fs::copy(modelDir_, dir_ / "model", fs::copy_options::recursive);
    fs::permissions(dir_ / "model", fs::perms::owner_all);
    const ToolRun model = asNobody({"--model", (dir_ / "model").string(), tone_});
    EXPECT_EQ(model.exitStatus, 3);  // the model could not be loaded
    EXPECT_NE(model.err.find("Permission denied"), std::string::npos) << model.err;
    fs::permissions(dir_ / "unr" / "locked", fs::perms::all);
    fs::permissions(dir_ / "model", fs::perms::all);
}

}  // namespace
