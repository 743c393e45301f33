// The built helper driven through its pipes, as a host drives it.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/CpuInfo.h"
#include "support/AudioFiles.h"
#include "support/ServiceProcess.h"
#include "support/TestModels.h"

namespace coreml {
namespace {

using nlohmann::json;

// One request line and the answer expected for it. Error and message together say how strict the
// check is: a success is checked by id and ok alone, a failure by its code too, and its wording
// only where message is set.
struct Exchange {
    std::string line;  // with its terminator, if any
    // The answer carries -1 when no integer id could be taken from the line.
    int64_t id;
    std::string error;                   // empty: ok true
    std::optional<std::string> message;  // exact text, when it is fixed
};

void expectAnswer(const json& response, const Exchange& exchange) {
    // Some lines are tens of megabytes long, so only their beginning goes into a failure report.
    SCOPED_TRACE(exchange.line.substr(0, 80));
    EXPECT_EQ(response["id"], exchange.id);
    if (exchange.error.empty()) {
        EXPECT_EQ(response["ok"], true);
        return;
    }
    // A failure has exactly four members: id, ok, error and message. Successes have left the
    // function above, since they carry other fields.
    EXPECT_EQ(response.size(), 4u) << response.dump();
    EXPECT_EQ(response["ok"], false);
    EXPECT_EQ(response["error"], exchange.error);
    ASSERT_TRUE(response["message"].is_string());
    if (exchange.message) {
        EXPECT_EQ(response["message"], *exchange.message);
    }
}

// Classifications are answered by workers, in any order; everything else in input order.
TEST(HelperProcess, AnswersEveryLineAndExitsCleanly) {
    const size_t depth = 1'000'000;
    const std::string big(50 * 1024 * 1024, 'p');
    const std::vector<Exchange> inOrder = {
        {"{\"id\":1,\"type\":\"configure\"}\r\n", 1, "invalid-request", "configure requires modelPath"},
        {"\n", -1, "malformed-json", {}},
        {"   \r\n", -1, "malformed-json", {}},
        {R"({"id":2,"type":"Classify","filePath":"/a.wav"})"
         "\n",
         2, "invalid-request", "Unsupported request type: Classify"},
        {R"({"id":3,"type":"status","extra":[1,{"b":null}]})"
         "\n",
         3, "invalid-request", "Unsupported request type: status"},
        {R"({"id":4,"type":"configure","modelPath":"/no/such/model"})"
         "\n",
         4, "model-missing", "InstrumentClassifier.mlmodelc not found: /no/such/model"},
        {R"({"id":12})"
         "\n",
         12,
         "malformed-json",
         {}},
        {R"({"id":12.5})"
         "\n",
         -1,
         "malformed-json",
         {}},
        {R"({"id":"7","type":"configure"})"
         "\n",
         -1,
         "malformed-json",
         {}},
        {R"({"id":5,"pad":")" + big + "\"}\n", 5, "malformed-json", {}},
        {R"({"id":6,"pad":")" + std::string(1 << 20, 'u') + "\n", -1, "malformed-json", {}},
        {R"({"id":7,"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}\n", 7, "malformed-json", {}},
        {std::string(depth, '[') + "\n", -1, "malformed-json", {}},
        {std::string("{\"id\":8,\0\"type\":\"x\"}\n", 21), -1, "malformed-json", {}},
        {"{\"id\":9,\"type\":\"\xFF\xC3\"}\n", 9, "invalid-request",
         "Unsupported request type: \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xFF{\"id\":10}\n", -1, "malformed-json", {}},
        {R"({"id":11,"type":"x","n":)" + std::string(10'000, '7') + "}\n", -1, "malformed-json", {}},
        {R"({"id":13,"type":"configure"})", 13, "invalid-request", "configure requires modelPath"},  // no final LF
    };
    const std::vector<Exchange> classifications = {
        {R"({"id":100,"type":"classify"})"
         "\n",
         100, "invalid-request", "classify requires filePath"},
        {R"({"id":101,"type":"classify","filePath":null})"
         "\n",
         101, "invalid-request", "classify requires filePath"},
        {R"({"id":102,"type":"classify","filePath":"/x.wav"})"
         "\n",
         102, "model-missing", "CoreML model is not configured"},
        {R"({"id":103,"type":"classify","filePath":"/x.wav\u0000.txt"})"
         "\n",
         103, "invalid-request", "filePath contains a NUL character"},
    };
    std::string input;
    for (size_t i = 0; i < inOrder.size(); ++i) {
        if (i < classifications.size()) input += classifications[i].line;
        input += inOrder[i].line;
    }

    const testing::ProcessResult result = testing::runProcess(HELPER_EXE, {}, input);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.termSignal, 0);
    ASSERT_FALSE(result.standardOutput.empty());
    EXPECT_EQ(result.standardOutput.back(), '\n');

    std::vector<json> ordered;
    std::map<int64_t, json> classified;
    for (const std::string& line : testing::splitLines(result.standardOutput)) {
        json response = json::parse(line);
        const int64_t id = response["id"].get<int64_t>();
        if (id >= 100) {
            EXPECT_FALSE(classified.count(id)) << "two answers for " << id;
            classified[id] = std::move(response);
        } else {
            ordered.push_back(std::move(response));
        }
    }
    ASSERT_EQ(ordered.size(), inOrder.size());
    for (size_t i = 0; i < inOrder.size(); ++i) expectAnswer(ordered[i], inOrder[i]);
    ASSERT_EQ(classified.size(), classifications.size());
    for (const Exchange& exchange : classifications) expectAnswer(classified[exchange.id], exchange);
    // The diagnostic stream holds only prefixed lines.
    for (const std::string& line : testing::splitLines(result.standardError)) {
        EXPECT_EQ(line.rfind("[coreml-helper] ", 0), 0u) << line;
    }
}

TEST(HelperProcess, FailedStartUpLoadIsOnlyLogged) {
    // Neither the missing model nor the extra argument stops the helper: it goes on to read its
    // empty input and exits with 0.
    const testing::ProcessResult result = testing::runProcess(HELPER_EXE, {"/no/model.mlmodelc", "second"}, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, "");
    const std::vector<std::string> lines = testing::splitLines(result.standardError);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[coreml-helper] InstrumentClassifier.mlmodelc not found: /no/model.mlmodelc"),
              lines.end())
        << result.standardError;
}

TEST(HelperProcess, HostClosingItsEndDoesNotKillTheHelper) {
    std::string input;
    for (int i = 0; i < 2000; ++i)
        input += R"({"id":1,"type":"nothing"})"
                 "\n";
    // Writing to a pipe that nobody reads raises SIGPIPE, which by default ends the process. A
    // signal number of 0 and a normal exit show that the helper gets past this with 2000 answers
    // to give.
    const testing::ProcessResult result = testing::runProcess(HELPER_EXE, {}, input, /*readOutput=*/false);
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitStatus, 0);
}

// The whole road of a classification, with the model given on the command line.
TEST(HelperProcess, ClassifiesWithTheStartUpModel) {
    // The scores are fixed and do not depend on the audio, so "keys" must win for any readable
    // file.
    const std::string modelDir =
        testing::writeModelDir("def forward(self, x):\n    return torch.tensor([0.25, 0.75])\n", {"brass", "keys"});
    const testing::TempDir audio;
    const auto wavPath = audio / "tone.wav";
    testing::writeWav(wavPath, testing::sine(16000 * 3, 440.0, 16000, 0.5f), 1, 16000);

    std::string input;
    for (int id = 1; id <= 4; ++id) {
        // Dumping the path as JSON adds the quotes and any escapes it needs.
        input += R"({"id":)" + std::to_string(id) + R"(,"type":"classify","filePath":)" +
                 json(wavPath.string()).dump() + "}\n";
    }
    // Configures the same model again while classifications may still be running. Its answer can
    // come before theirs, so the answers are looked up by id. The line also ends without a line
    // feed.
    input += R"({"id":5,"type":"configure","modelPath":)" + json(modelDir).dump() + "}";
    const auto start = std::chrono::steady_clock::now();
    const testing::ProcessResult result = testing::runProcess(HELPER_EXE, {modelDir}, input);
    // Covers the start of the process, the loading and all requests, so it is an upper limit for
    // the duration of any one of them.
    const double processMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.exitStatus, 0);
    const std::vector<std::string> lines = testing::splitLines(result.standardOutput);
    ASSERT_EQ(lines.size(), 5u) << result.standardOutput << result.standardError;
    std::map<int64_t, json> byId;
    for (const std::string& line : lines) {
        const json response = json::parse(line);
        byId[response["id"].get<int64_t>()] = response;
    }
    EXPECT_EQ(byId[5], json::parse(R"({"id":5,"ok":true,"warnings":[]})"));
    for (int64_t id = 1; id <= 4; ++id) {
        const json& response = byId[id];
        // The seven members are id, ok, label, confidence, topProbs, durationMs and warnings.
        ASSERT_EQ(response.size(), 7u) << response.dump();
        EXPECT_EQ(response["ok"], true);
        EXPECT_EQ(response["label"], "keys");
        EXPECT_TRUE(response["confidence"].is_number());
        EXPECT_EQ(response["topProbs"].size(), 2u);
        // Milliseconds of this classification: within the life of the process.
        EXPECT_GT(response["durationMs"].get<double>(), 0.0);
        EXPECT_LT(response["durationMs"].get<double>(), processMs);
        EXPECT_EQ(response["warnings"], json::array());
    }
    // Escaped slashes in the raw text.
    EXPECT_EQ(result.standardOutput.find(wavPath.string()), std::string::npos);
}

// What cannot be read is said so, run as an unprivileged user: a file without read
// permission and one inside a folder that cannot be searched are "cannot read audio
// file: Permission denied", never missing; special files are "not a regular file" at
// once (a FIFO without a writer would block the decoder); a model folder that cannot be
// read says permission.
TEST(HelperProcess, UnreadableAndSpecialFilesAreNamedSo) {
    const std::optional<std::vector<std::string>> unprivileged = testing::unprivilegedPrefix(HELPER_EXE);
    if (!unprivileged) GTEST_SKIP() << "cannot run a process as an unprivileged user here";
    const std::string modelDir =
        testing::writeModelDir("def forward(self, x):\n    return torch.tensor([0.25, 0.75])\n", {"brass", "keys"});
    const testing::TempDir audio;
    testing::writeWav(audio / "locked.wav", testing::sine(16000, 440.0, 16000, 0.5f), 1, 16000);
    std::filesystem::permissions(audio / "locked.wav", std::filesystem::perms::none);
    std::filesystem::create_directories(audio / "sealed");
    testing::writeWav(audio / "sealed" / "inside.wav", testing::sine(16000, 440.0, 16000, 0.5f), 1, 16000);
    std::filesystem::permissions(audio / "sealed", std::filesystem::perms::owner_all);
    ASSERT_EQ(::mkfifo((audio / "fifo.wav").c_str(), 0666), 0);
    std::filesystem::create_directories(audio / "model");
    std::filesystem::copy(modelDir, audio / "model", std::filesystem::copy_options::recursive);
    std::filesystem::permissions(audio / "model", std::filesystem::perms::owner_all);

    const std::pair<std::string, std::string> cases[] = {
        {(audio / "locked.wav").string(), "cannot read audio file: Permission denied"},
        {(audio / "sealed" / "inside.wav").string(), "cannot read audio file: Permission denied"},
        {(audio / "fifo.wav").string(), "not a regular file (a FIFO)"},
        {"/dev/zero", "not a regular file (a character device)"},
    };
    std::string input;
    for (size_t i = 0; i < std::size(cases); ++i) {
        input += R"({"id":)" + std::to_string(i + 1) + R"(,"type":"classify","filePath":)" +
                 json(cases[i].first).dump() + "}\n";
    }
    input += R"({"id":9,"type":"configure","modelPath":)" + json((audio / "model").string()).dump() + "}\n";
    std::vector<std::string> arguments(unprivileged->begin() + 1, unprivileged->end());
    arguments.insert(arguments.end(), {HELPER_EXE, modelDir});
    const testing::ProcessResult result = testing::runProcess(unprivileged->front(), arguments, input);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    std::map<int64_t, json> byId;
    for (const std::string& line : testing::splitLines(result.standardOutput)) {
        const json response = json::parse(line);
        byId[response["id"].get<int64_t>()] = response;
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        expectAnswer(byId[static_cast<int64_t>(i + 1)],
                     {"", static_cast<int64_t>(i + 1), "helper-error", cases[i].second});
    }
    expectAnswer(byId[9], {"", 9, "helper-error",
                           "cannot read model folder " + (audio / "model").string() + ": Permission denied"});
    std::filesystem::permissions(audio / "sealed", std::filesystem::perms::all);
    std::filesystem::permissions(audio / "model", std::filesystem::perms::all);
}

// A WAV of 8 000 samples that declares 1 Hz is 2 h 13 min at 16 kHz: resampled in bounded
// pieces and read twice, it holds no more than any long file (881 MB when one push of
// 32 768 samples was resampled whole). Where jemalloc does not serve the helper (a
// sanitizer build) the peak is not compared.
TEST(HelperProcess, AOneHertzFileStaysWithinBoundedMemory) {
    const std::string modelDir =
        testing::writeModelDir("def forward(self, x):\n    return torch.tensor([0.25, 0.75])\n", {"brass", "keys"});
    const testing::TempDir audio;
    const auto wavPath = audio / "one-hertz.wav";
    std::vector<float> samples(8000, 0.0f);
    for (size_t i = 0; i < samples.size(); i += 50) samples[i] = 0.5f;  // a click every 50 s
    testing::writeWav(wavPath, samples, 1, 1, testing::WavEncoding::pcm16);
    const std::string input = R"({"id":1,"type":"classify","filePath":)" + json(wavPath.string()).dump() + "}\n";
    const testing::ProcessResult result = testing::runProcess(HELPER_EXE, {modelDir}, input);
    EXPECT_EQ(result.exitStatus, 0);
    const std::vector<std::string> lines = testing::splitLines(result.standardOutput);
    ASSERT_EQ(lines.size(), 1u) << result.standardError;
    EXPECT_EQ(json::parse(lines[0])["ok"], true) << lines[0];
    if (result.standardError.find(" allocator=jemalloc ") == std::string::npos) {
        GTEST_SKIP() << "the C library's allocator serves this build";
    }
    EXPECT_LT(result.peakResidentKiB, 600L * 1024);
}

// A cheap model's forwards run side by side only as many as hold 1 GiB between them,
// by what its probe forward held: one that holds 600 MB runs one at a time, wherever
// the CPUs would let two or more run (1.4 GB peak on 2 CPUs, 3.8 GB on 15 without the
// bound). Where jemalloc does not serve the helper (a sanitizer build) what a forward
// holds is not measured.
TEST(HelperProcess, ForwardsSideBySideHoldAtMostAGibibyte) {
    const std::string modelDir = testing::writeModelDir(
        "def forward(self, x):\n"
        "    h = x.repeat(600, 1, 1) + 1.0\n"
        "    return torch.stack([h.mean(), h.amax()]).unsqueeze(0)",
        {"a", "b"});
    const testing::TempDir audio;
    const auto wavPath = audio / "tone.wav";
    testing::writeWav(wavPath, testing::sine(16000, 440.0, 16000, 0.5f), 1, 16000);
    std::string input;
    for (int id = 1; id <= 6; ++id) {
        input += R"({"id":)" + std::to_string(id) + R"(,"type":"classify","filePath":)" +
                 json(wavPath.string()).dump() + "}\n";
    }
    const testing::ProcessResult result = testing::runProcess(HELPER_EXE, {modelDir}, input);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(testing::splitLines(result.standardOutput).size(), 6u) << result.standardError;
    if (result.standardError.find(" allocator=jemalloc ") == std::string::npos) {
        GTEST_SKIP() << "the C library's allocator serves this build";
    }
    EXPECT_LT(result.peakResidentKiB, 1100L * 1024) << "forwards of 600 MB ran side by side";
}

// A costly model (20 M weights) computes in bfloat16 where the processor does it
// natively; COREML_HELPER_PRECISION=fp32 keeps float32 and its exact scores. The
// scores do not depend on the audio: 0.3 times the sums of two weight slices.
TEST(HelperProcess, PrecisionSettingKeepsACostlyModelInFloat32) {
    // The constant is converted to the input's element type, so the products are computed in
    // whatever precision the model runs in. The factor 0.2 keeps the two scores small and close
    // together, which leaves the probability near one half, where it still reacts to small changes
    // in the scores.
    const std::string modelDir = testing::writeModelDirWithWeight(
        "def forward(self, x):\n"
        "    a = (torch.full([1, 128], 0.3).to(x.dtype) * self.weight[:128]).sum()\n"
        "    b = (torch.full([1, 128], 0.3).to(x.dtype) * self.weight[128:256]).sum()\n"
        "    return torch.stack([a, b]).unsqueeze(0) * 0.2",
        {"a", "b"}, 20'000'000);
    const testing::TempDir audioDir;
    const auto wavPath = audioDir.path() / "tone.wav";
    testing::writeWav(wavPath, testing::sine(16000, 440.0, 16000, 0.5f), 1, 16000, testing::WavEncoding::pcm16);
    double scores[2] = {0, 0};
    for (int row = 0; row < 2; ++row) {
        // Repeats the script in double, with weight i equal to 0.001 * (i % 97 + 1). The slices
        // sum to 5.249 and 6.210, so the scores are about 0.315 and 0.373.
        for (int m = 0; m < 128; ++m) scores[row] += 0.3 * 0.001 * ((row * 128 + m) % 97 + 1) * 0.2;
    }
    // This is the softmax of two scores, written with their difference. With the numbers above it
    // comes to about 0.4856.
    const double exact = 1.0 / (1.0 + std::exp(scores[1] - scores[0]));  // probability of "a"
    const std::string request = R"({"id":1,"type":"classify","filePath":")" + wavPath.string() + "\"}\n";

    // Starts a new helper for each call, because the setting travels in the environment that the
    // child process inherits. The entry is found by its label, so the order of topProbs does not
    // matter.
    auto probabilityOfA = [&] {
        const testing::ProcessResult result = testing::runProcess(HELPER_EXE, {modelDir}, request);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        const json response = json::parse(result.standardOutput);
        for (const json& entry : response.at("topProbs")) {
            if (entry.at("label") == "a") return entry.at("prob").get<double>();
        }
        // Records the failure without leaving the function: the fatal macros return nothing and
        // cannot be used in a lambda that returns a number.
        ADD_FAILURE() << result.standardOutput;
        return 0.0;
    };
    ::setenv("COREML_HELPER_PRECISION", "fp32", 1);
    const double forced = probabilityOfA();
    ::unsetenv("COREML_HELPER_PRECISION");
    // Runs after the variable has been removed, so this helper chooses the precision by itself.
    const double automatic = probabilityOfA();
    EXPECT_NEAR(forced, exact, 1e-6);
    EXPECT_NEAR(automatic, exact, 0.01);
    if (cpuHasNativeBf16()) {
        // The automatic result has to miss the exact value by more than the limit that the float32
        // run must meet, or the two settings could not be told apart.
        EXPECT_GT(std::abs(automatic - exact), 1e-6) << "not computed in bfloat16";
    }
}

}  // namespace
}  // namespace coreml
