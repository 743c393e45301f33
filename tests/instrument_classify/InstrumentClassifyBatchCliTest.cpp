// Batch runs of the built instrument-classify with the shipped model on generated
// files: shards that together take every file once, and a run killed with SIGKILL
// then resumed that ends with the results of an uninterrupted run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/AudioFiles.h"
#include "support/ServiceProcess.h"

// POSIX leaves it to the program to declare this variable. It is passed to posix_spawn below so
// that the child gets this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using coreml::testing::TempDir;
using nlohmann::json;

namespace {

// The path is built from the source directory set at compile time, so the tests do not depend on
// the directory they are started from.
const std::string shippedModel = std::string(PROJECT_SOURCE_DIR) + "/models/instrument-family";

// A file that does not exist yet gives an empty string and no error. The kill test relies on this
// while it waits for the child to create its output.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The results of a JSON-lines file by file; each line's durationMs dropped (it is a
// measurement), and a file found twice is a failure.
std::map<std::string, json> resultsByFile(const std::string& text) {
    // A line that is not complete JSON makes parse throw, so a cut line left in a results file
    // fails the test. The map also sorts the results by file, whatever order they were finished
    // in.
    std::map<std::string, json> results;
    for (const std::string& line : coreml::testing::splitLines(text)) {
        json result = json::parse(line);
        result.erase("durationMs");
        // The name is copied out first because the result is moved into the map on the next line.
        const std::string file = result["file"];
        EXPECT_TRUE(results.emplace(file, std::move(result)).second) << file << " twice";
    }
    return results;
}

void expectSameResults(const std::map<std::string, json>& actual, const std::map<std::string, json>& expected) {
    // Equal sizes, together with every expected file being found, mean that both maps hold the
    // same files.
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [file, result] : expected) {
        const auto found = actual.find(file);
        ASSERT_NE(found, actual.end()) << file;
        EXPECT_EQ(found->second["label"], result["label"]) << file;
        // The sizes must match before the loop indexes into both lists; labels are compared
        // position by position, so their ranking counts too.
        ASSERT_EQ(found->second["topProbs"].size(), result["topProbs"].size()) << file;
        for (size_t i = 0; i < result["topProbs"].size(); ++i) {
            EXPECT_EQ(found->second["topProbs"][i]["label"], result["topProbs"][i]["label"]) << file;
            // Chunks that meet in one batched forward may differ in the last bits.
            EXPECT_NEAR(found->second["topProbs"][i]["prob"].get<double>(), result["topProbs"][i]["prob"].get<double>(),
                        1e-6)
                << file;
        }
    }
}

// Each test gets its own temporary directory and its own set of files, so the tests cannot see
// each other's results.
class InstrumentClassifyBatchCli : public ::testing::Test {
protected:
    // Short files (1 s to 2 s, several tones) in a folder, one of them in a subfolder.
    void SetUp() override {
        const int rate = 16000;
        for (int i = 0; i < fileCount; ++i) {
            // Length and overtone differ for every file even though the base tone repeats after
            // nine. Clip 10, for example, has 20000 samples with tones at 220 and 880 Hz. The
            // amplitudes add up to at most 0.6, so nothing clips.
            std::vector<float> samples = coreml::testing::sine(rate + i * 400, 110.0 * (1 + i % 9), rate, 0.4f);
            const std::vector<float> overtone = coreml::testing::sine(rate + i * 400, 330.0 + 55.0 * i, rate, 0.2f);
            for (size_t n = 0; n < samples.size(); ++n) samples[n] += overtone[n];
            // Indices 0, 5, 10, 15 and 20 go into "sub", so the program has to descend into
            // folders to find all 24 files.
            const fs::path file = folder() / (i % 5 == 0 ? "sub" : "") / ("clip" + std::to_string(i) + ".wav");
            fs::create_directories(file.parent_path());
            coreml::testing::writeWav(file, samples, 1, rate);
        }
    }

    fs::path folder() const { return dir_ / "catalogue"; }

    coreml::testing::ProcessResult run(const std::vector<std::string>& args, std::string_view input = "") const {
        // The model is passed in every run, and the caller's arguments follow it. The input text
        // becomes the child's stdin.
        std::vector<std::string> all = {"--model", shippedModel};
        all.insert(all.end(), args.begin(), args.end());
        return coreml::testing::runProcess(INSTRUMENT_CLASSIFY_EXE, all, input);
    }

    static constexpr int fileCount = 24;
    TempDir dir_;
};

TEST_F(InstrumentClassifyBatchCli, ShardsTogetherTakeEveryFileOnce) {
    // The unsharded run is the reference for both halves of the test.
    const coreml::testing::ProcessResult whole = run({"--json", "--jobs", "2", folder().string()});
    ASSERT_EQ(whole.exitStatus, 0) << whole.standardError;
    const std::map<std::string, json> expected = resultsByFile(whole.standardOutput);
    ASSERT_EQ(expected.size(), static_cast<size_t>(fileCount));

    std::string sharded;
    for (const char* shard : {"0/3", "1/3", "2/3"}) {
        const coreml::testing::ProcessResult part = run({"--json", "--shard", shard, folder().string()});
        EXPECT_EQ(part.exitStatus, 0) << shard << part.standardError;
        // Each shard must get some files; otherwise one shard taking everything would pass the
        // later checks.
        EXPECT_FALSE(part.standardOutput.empty()) << shard;
        // --list-files names the same files, in the same order.
        const coreml::testing::ProcessResult listed = run({"--list-files", "--shard", shard, folder().string()});
        std::string files;
        // The map hands out the files in sorted order, so the listing is sorted as well before the
        // two are compared.
        for (const auto& [file, result] : resultsByFile(part.standardOutput)) files += file + "\n";
        std::vector<std::string> listedFiles = coreml::testing::splitLines(listed.standardOutput);
        std::sort(listedFiles.begin(), listedFiles.end());
        std::string listedText;
        for (const std::string& file : listedFiles) listedText += file + "\n";
        EXPECT_EQ(listedText, files) << shard;
        sharded += part.standardOutput;
    }
    // The joined output shows both kinds of error: a file in two shards is reported as found
    // twice, and a file in none makes the sizes differ.
    expectSameResults(resultsByFile(sharded), expected);

    // The same folder given as a list on stdin, by another spelling of its files,
    // splits the same way.
    std::string list;
    // Each line has a "/./" inside the path and ends in CR LF. The reader must drop the carriage
    // return, and the choice of shard must not depend on how a path is spelled.
    for (const auto& [file, result] : expected)
        list += folder().string() + "/./" + fs::path(file).lexically_relative(folder()).string() + "\r\n";
    const coreml::testing::ProcessResult fromList = run({"--list-files", "--shard", "1/3", "--files-from", "-"}, list);
    const coreml::testing::ProcessResult fromFolder = run({"--list-files", "--shard", "1/3", folder().string()});
    // The listed paths are normalised to remove the "/./" before the comparison. Nothing is sorted
    // here, so the order must agree too.
    std::vector<std::string> listed;
    for (const std::string& file : coreml::testing::splitLines(fromList.standardOutput))
        listed.push_back(fs::path(file).lexically_normal().string());
    EXPECT_FALSE(listed.empty());
    EXPECT_EQ(listed, coreml::testing::splitLines(fromFolder.standardOutput));
}

TEST_F(InstrumentClassifyBatchCli, KilledRunResumedEqualsAnUninterruptedOne) {
    const fs::path uninterrupted = dir_ / "uninterrupted.jsonl";
    // The reference run also uses --resume, with a file that does not exist yet, so both runs
    // write their results the same way.
    ASSERT_EQ(run({"--resume", uninterrupted.string(), folder().string()}).exitStatus, 0);
    const std::map<std::string, json> expected = resultsByFile(readAll(uninterrupted));
    ASSERT_EQ(expected.size(), static_cast<size_t>(fileCount));

    // One file at a time, killed as soon as the first results are in.
    const fs::path out = dir_ / "out.jsonl";
    // The strings must outlive the spawn call, since argv only points into them. The list has to
    // end with a null pointer.
    std::vector<std::string> argvText = {
        INSTRUMENT_CLASSIFY_EXE, "--model", shippedModel, "--jobs", "1", "--resume", out.string(), folder().string()};
    std::vector<char*> argv;
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The child is started directly because the test needs its process id while it is still
    // running. Its three standard streams go to /dev/null, so it cannot wait for input or stall on
    // a full pipe.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number itself rather than setting errno, so 0 is the only good
    // result.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A newline means that at least one result has been written in full. The deadline keeps the
    // loop from hanging if the child never writes one.
    while (readAll(out).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting also makes sure the child is gone, so the file can no longer change when it is read
    // below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it could be killed";
    const size_t doneBeforeKill = coreml::testing::splitLines(readAll(out)).size();
    // Some files must be left, or the resumed run would have nothing to prove.
    ASSERT_LT(doneBeforeKill, static_cast<size_t>(fileCount));

    // A kill while a line is being written leaves it cut: the resumed run redoes its file.
    std::string firstMissing;
    // The loop does not stop at a match, so the name that remains is the last unfinished file in
    // sorted order. The quotes in the search keep one path from matching inside a longer one.
    for (const auto& [file, result] : expected) {
        if (readAll(out).find("\"" + file + "\"") == std::string::npos) firstMissing = file;
    }
    // The line stops in the middle of a value and has no newline. The temporary stream is closed
    // at the end of the statement, so the text is on disk before the next run reads it.
    std::ofstream(out, std::ios::app) << "{\"file\":\"" << firstMissing << "\",\"ok\":tr";

    const coreml::testing::ProcessResult resumed = run({"--resume", out.string(), folder().string()});
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.standardError;
    // This also shows that the cut line is gone, since it could not be parsed, and that no
    // finished file was added a second time.
    expectSameResults(resultsByFile(readAll(out)), expected);

    // Nothing is left to do: a third run classifies nothing and adds nothing.
    const std::string finished = readAll(out);
    const coreml::testing::ProcessResult again = run({"--json", "--resume", out.string(), folder().string()});
    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(again.standardOutput, "");
    // The file is compared byte for byte, so even rewriting the same results in another order
    // would fail.
    EXPECT_EQ(readAll(out), finished);
}

TEST_F(InstrumentClassifyBatchCli, ResumedRunCountsEarlierFailuresInItsExitStatus) {
    const fs::path out = dir_ / "out.jsonl";
    const std::string missing = (dir_ / "missing.wav").string();
    const std::string first = (folder() / "clip1.wav").string();
    // A file that cannot be found still gets a result line, so two inputs give two lines, and the
    // exit status of 1 reports the failure.
    const coreml::testing::ProcessResult failing = run({"--resume", out.string(), missing, first});
    EXPECT_EQ(failing.exitStatus, 1);
    EXPECT_EQ(coreml::testing::splitLines(readAll(out)).size(), 2u);
    const coreml::testing::ProcessResult resumed = run({"--resume", out.string(), missing, first});
    EXPECT_EQ(resumed.exitStatus, 1);
    // The totals cover all the inputs, including those already recorded, so a script that resumes
    // a run still learns of the earlier failure.
    EXPECT_NE(resumed.standardError.find("1 of 2 files failed"), std::string::npos) << resumed.standardError;
    // The count stays at two: the failed file must not gain a second line when the run is resumed.
    EXPECT_EQ(coreml::testing::splitLines(readAll(out)).size(), 2u);
}

}  // namespace
