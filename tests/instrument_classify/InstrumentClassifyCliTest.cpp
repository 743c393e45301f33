// The built instrument-classify executable end to end: generated audio files, a
// tiny TorchScript model, JSON and table output, exit statuses and messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "instrument_classify_args.h"
#include "support/AudioFiles.h"
#include "support/TestModels.h"

extern char** environ;

namespace fs = std::filesystem;
using coreml::testing::TempDir;
using nlohmann::json;
namespace ic = instrument_classify;

namespace {

struct ToolRun {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> argvText = {executable};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + executable);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ToolRun run;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

const std::vector<std::string> labels = {"piano", "violin", "drums"};

class InstrumentClassifyCli : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed answer whatever the input: the tool is tested here, not the model.
        modelDir_ =
            coreml::testing::writeModelDir("def forward(self, x):\n    return torch.tensor([0.7, 0.2, 0.1])", labels);
        tone_ = (dir_ / "tone.wav").string();
        coreml::testing::writeWav(tone_, coreml::testing::sine(16000, 440.0, 16000, 0.5f), 1, 16000);
    }

    TempDir dir_;
    std::string modelDir_;
    std::string tone_;
};

TEST_F(InstrumentClassifyCli, JsonLinesFollowInputOrderAndFailuresExitOne) {
    fs::create_directories(dir_ / "folder" / "sub");
    const std::string flac = (dir_ / "folder" / "sub" / "tone.flac").string();
    coreml::testing::convertWithFfmpeg(tone_, flac);
    const std::string garbage = (dir_ / "garbage.wav").string();
    std::ofstream(garbage) << "this is not audio";
    const std::string missing = (dir_ / "missing.wav").string();

    const ToolRun run =
        runTool({"--model", modelDir_, "--json", "--jobs", "2", missing, tone_, (dir_ / "folder").string(), garbage});
    EXPECT_EQ(run.exitStatus, 1);
    const std::vector<std::string> out = lines(run.out);
    ASSERT_EQ(out.size(), 4u) << run.out;

    const json first = json::parse(out[0]);
    EXPECT_EQ(first, (json{{"file", missing},
                           {"ok", false},
                           {"error", "file-missing"},
                           {"message", "Audio file not found: " + missing}}));

    for (const auto& [line, file] : {std::pair{out[1], tone_}, std::pair{out[2], flac}}) {
        const json result = json::parse(line);
        EXPECT_EQ(result["file"], file);
        EXPECT_EQ(result["ok"], true);
        EXPECT_EQ(result["label"], "piano");
        EXPECT_NEAR(result["confidence"].get<double>(), 0.7, 1e-6);
        ASSERT_EQ(result["topProbs"].size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(result["topProbs"][i]["label"], labels[i]);
        EXPECT_GT(result["durationMs"].get<double>(), 0.0);
        EXPECT_EQ(result["warnings"], json::array());
    }

    const json bad = json::parse(out[3]);
    EXPECT_EQ(bad["file"], garbage);
    EXPECT_EQ(bad["ok"], false);
    EXPECT_FALSE(bad["message"].get<std::string>().empty());

    // The summary reaches stderr; the core's diagnostics do not.
    EXPECT_NE(run.err.find("instrument-classify: 2 of 4 files failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("[coreml-helper]"), std::string::npos) << run.err;
}

TEST_F(InstrumentClassifyCli, TableIsTheDefaultOutput) {
    const ToolRun run = runTool({"--model", modelDir_, tone_});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::vector<std::string> out = lines(run.out);
    ASSERT_EQ(out.size(), 2u) << run.out;
    EXPECT_TRUE(out[0].starts_with("FILE ")) << out[0];
    const std::string row = out[1];
    EXPECT_TRUE(row.starts_with(tone_ + "  piano ")) << row;
    EXPECT_TRUE(row.ends_with("70.0%  violin  20.0%  drums   10.0%")) << row;
    EXPECT_EQ(run.err, "");  // not a terminal: no progress bar; quiet: no diagnostics
}

TEST_F(InstrumentClassifyCli, TopAndVerbose) {
    const ToolRun run = runTool({"--model", modelDir_, "--top", "1", "--json", "--verbose", tone_});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(json::parse(run.out)["topProbs"].size(), 1u);
    EXPECT_NE(run.err.find("[coreml-helper] mel concurrency limit="), std::string::npos) << run.err;
}

TEST_F(InstrumentClassifyCli, DefaultModelIsFoundBesideTheExecutable) {
    // A copy of the tool in <root>/bin finds <root>/models/instrument-family.
    const TempDir root;
    fs::create_directories(root / "bin");
    const fs::path copy = root / "bin" / "instrument-classify";
    fs::copy_file(INSTRUMENT_CLASSIFY_EXE, copy);
    fs::create_directories(root / "models");
    fs::copy(modelDir_, root / "models" / "instrument-family", fs::copy_options::recursive);

    const ToolRun help = runTool({"--help"}, copy.string());
    EXPECT_EQ(help.exitStatus, 0);
    const std::string expected =
        "default: " + (root / "models" / "instrument-family").string() + " (next to the executable)";
    EXPECT_NE(help.out.find(expected), std::string::npos) << help.out;

    const ToolRun run = runTool({"--json", tone_}, copy.string());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(json::parse(run.out)["label"], "piano");
}

TEST_F(InstrumentClassifyCli, FailuresBeforeClassifying) {
    const TempDir empty;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitStatus;
        std::string errContains;
    };
    const Case cases[] = {
        {"unknown option", {"--bogus", tone_}, 2, "instrument-classify: unknown option '--bogus'\nTry "},
        {"no inputs", {"--json"}, 2, "no audio files or folders given"},
        {"model missing",
         {"--model", (empty / "nope").string(), tone_},
         1,
         "instrument-classify: model folder not found: " + (empty / "nope").string() +
             " (it needs model.pt and labels.txt)\n"},
        {"model missing for --labels",
         {"--labels", "--model", (empty / "nope").string()},
         1,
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
    const ToolRun run = runTool({"--model", (dir_ / "no-model").string(), missing});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err.find("model"), std::string::npos) << run.err;
    const std::vector<std::string> out = lines(run.out);
    ASSERT_EQ(out.size(), 2u) << run.out;
    EXPECT_EQ(out[1], missing + "  error: file not found");
}

TEST_F(InstrumentClassifyCli, VersionAndLabels) {
    const ToolRun version = runTool({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out, ic::versionText());
    const ToolRun labelList = runTool({"--labels", "--model", modelDir_});
    EXPECT_EQ(labelList.exitStatus, 0) << labelList.err;
    EXPECT_EQ(labelList.out, "piano\nviolin\ndrums\n");
}

TEST_F(InstrumentClassifyCli, CsvQuotesNamesAndSilenceIsANoteNotAnError) {
    const std::string odd = (dir_ / "take 1, \"live\".wav").string();
    fs::copy_file(tone_, odd);
    const std::string silent = (dir_ / "silent.wav").string();
    coreml::testing::writeWav(silent, std::vector<float>(32000, 0.0f), 1, 16000);

    const ToolRun csv = runTool({"--model", modelDir_, "--csv", odd, silent});
    EXPECT_EQ(csv.exitStatus, 0) << csv.err;
    std::string quoted = "\"";
    for (char c : odd) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    // A file without sound carries no instrument label; both carry their audio's length.
    EXPECT_EQ(csv.out, "file,label,confidence,note,error,audio_seconds\r\n" + quoted + ",piano,0.7000,,,1.000\r\n" +
                           silent + ",,,no sound in file,,2.000\r\n");

    const ToolRun table = runTool({"--model", modelDir_, silent});
    EXPECT_EQ(table.exitStatus, 0) << table.err;
    ASSERT_EQ(lines(table.out).size(), 2u) << table.out;
    EXPECT_EQ(lines(table.out)[1], silent + "  no sound in file");
}

TEST_F(InstrumentClassifyCli, VerboseLinesNameTheirFile) {
    const ToolRun run = runTool({"--model", modelDir_, "--verbose", tone_});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.err.find(tone_ + ": [coreml-helper] classify start path=" + tone_ + "\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(tone_ + ": [coreml-helper] chunk 1/1 done"), std::string::npos) << run.err;
}

// Silence 0-20 s, "drums" (a low tone) 20-40 s, silence 40-80 s, "strings" (a high
// tone) 80-120 s: the timeline is in the file's own time and shows the silences.
TEST(InstrumentClassifySegments, TimelineShowsTheSilencesInTheFilesOwnTime) {
    const TempDir dir;
    const int rate = 16000;
    std::vector<float> signal(20 * rate, 0.0f);
    const std::vector<float> low = coreml::testing::sine(20 * rate, 200.0, rate, 0.5f);
    signal.insert(signal.end(), low.begin(), low.end());
    signal.resize(signal.size() + 40 * rate, 0.0f);
    const std::vector<float> high = coreml::testing::sine(40 * rate, 4000.0, rate, 0.5f);
    signal.insert(signal.end(), high.begin(), high.end());
    const std::string file = (dir / "mix.wav").string();
    coreml::testing::writeWav(file, signal, 1, rate);
    const std::string model = coreml::testing::writeModelDir(
        "def forward(self, x):\n    return torch.stack([x[0, :, :64].mean(), x[0, :, 64:].mean()])",
        {"drums", "strings"});

    const ToolRun json = runTool({"--model", model, "--json", "--segments", file});
    EXPECT_EQ(json.exitStatus, 0) << json.err;
    const nlohmann::json parsed = nlohmann::json::parse(json.out);
    EXPECT_NEAR(parsed["audioSeconds"].get<double>(), 120.0, 1e-6);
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
            EXPECT_FALSE(segment.contains("confidence"));
            continue;
        }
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
        soundCovered += overlap(start, end, 20, 40) + overlap(start, end, 80, 120);
    }
    EXPECT_EQ(silences, 2u) << json.out;
    EXPECT_GE(soundCovered, 0.8 * 60) << json.out;

    const ToolRun table = runTool({"--model", model, "--segments", "--top", "1", file});
    EXPECT_EQ(table.exitStatus, 0) << table.err;
    const std::vector<std::string> out = lines(table.out);
    ASSERT_EQ(out.size(), 6u) << table.out;
    EXPECT_EQ(out[2], "  0:00\u20130:20  silence") << table.out;
    EXPECT_TRUE(out[3].starts_with("  0:20\u20130:40  drums ")) << table.out;
    EXPECT_EQ(out[4], "  0:40\u20131:20  silence") << table.out;
    EXPECT_TRUE(out[5].starts_with("  1:20\u20132:00  strings ")) << table.out;
}

}  // namespace
