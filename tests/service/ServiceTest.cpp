// Request handling: handle/handleSafely answers and the id of malformed lines.
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/HelperError.h"
#include "service/Service.h"
#include "support/AudioFiles.h"
#include "support/EngineStderr.h"
#include "support/TestClassifier.h"
#include "support/TestModels.h"

namespace coreml {
namespace {

using nlohmann::json;
namespace Helper = TansywickCoreMLHelper;

// An error answer has exactly these keys; tests compare the whole set, so a stray "warnings" or
// "label" fails as surely as a missing "message".
const std::set<std::string> kErrorKeys{"id", "ok", "error", "message"};

std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) keys.insert(item.key());
    return keys;
}

// All tests of this suite share one classifier, so a model configured by one test is still loaded
// in the next. ErrorsBecomeErrorResponses expects "CoreML model is not configured" and therefore
// has to run before the tests that configure a model successfully.
class ServiceHandling : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::StderrCapture quiet;  // the classifier announces its limit
        classifier = new CoreMLClassifier(testing::classifierOptions(1));
    }
    static void TearDownTestSuite() {
        delete classifier;
        classifier = nullptr;
    }
    // Sends the request through handling and encoding and parses the text again, so the tests
    // judge what a reader of the output line would get. A response that cannot be encoded throws
    // here and fails the test.
    static json answer(const HelperRequest& request) {
        return json::parse(encodeResponse(Helper::handleSafely(request, *classifier)));
    }
    static CoreMLClassifier* classifier;
};
CoreMLClassifier* ServiceHandling::classifier = nullptr;

// The request is filled by position: id, type, filePath, modelPath. Two rows can thus look alike
// and differ only in which path is given.
struct ErrorCase {
    HelperRequest request;
    std::string code;
    std::string message;
};

TEST_F(ServiceHandling, ErrorsBecomeErrorResponses) {
    // The rows also fix the order of the checks. A classify without a usable filePath is an
    // invalid request even though no model is loaded; with a path, the missing model is reported
    // before the missing file. An empty filePath counts as none. Types must match exactly, so
    // "Classify" and " configure" are unsupported. The length 15 keeps the bytes after the NUL: 10
    // for "/piano.wav", 1 for the NUL and 4 for ".txt".
    const ErrorCase cases[] = {
        {{1, "configure", {}, {}}, "invalid-request", "configure requires modelPath"},
        {{2, "configure", "/a.wav", {}}, "invalid-request", "configure requires modelPath"},
        {{3, "configure", {}, "/no/such/model.mlmodelc"},
         "model-missing",
         "InstrumentClassifier.mlmodelc not found: /no/such/model.mlmodelc"},
        {{4, "configure", {}, "relative/none"},
         "model-missing",
         "InstrumentClassifier.mlmodelc not found: relative/none"},
        {{6, "classify", {}, {}}, "invalid-request", "classify requires filePath"},
        {{7, "classify", {}, "/m"}, "invalid-request", "classify requires filePath"},
        {{7, "classify", "", {}}, "invalid-request", "classify requires filePath"},
        // The name would end at the NUL and name another file.
        {{7, "classify", std::string("/piano.wav\0.txt", 15), {}},
         "invalid-request",
         "filePath contains a NUL character"},
        {{8, "classify", "/no/such.wav", {}}, "model-missing", "CoreML model is not configured"},
        {{9, "Classify", "/a.wav", {}}, "invalid-request", "Unsupported request type: Classify"},
        {{10, "", {}, {}}, "invalid-request", "Unsupported request type: "},
        {{-1, " configure", {}, "/m"}, "invalid-request", "Unsupported request type:  configure"},
    };
    for (const ErrorCase& c : cases) {
        // The id is part of the trace because many rows share a type.
        SCOPED_TRACE(c.request.type + " #" + std::to_string(c.request.id));
        const json response = answer(c.request);
        EXPECT_EQ(keysOf(response), kErrorKeys);
        EXPECT_EQ(response["id"], c.request.id);
        EXPECT_EQ(response["ok"], false);
        EXPECT_EQ(response["error"], c.code);
        EXPECT_EQ(response["message"], c.message);
    }
}

// An empty path is a given path: the classifier decides (it names the current directory,
// here one without a model, so the runtime refuses it).
TEST_F(ServiceHandling, EmptyModelPathGoesToTheClassifier) {
    // The current directory belongs to the whole process, so it is saved here and put back as soon
    // as the answer is there, before anything is checked; other requests with relative paths
    // depend on it.
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(testing::makeTempSubdir("cwd"));
    const json response = answer({5, "configure", {}, ""});
    std::filesystem::current_path(saved);
    EXPECT_EQ(keysOf(response), kErrorKeys);
    EXPECT_EQ(response["error"], "helper-error");
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the prefix is left open, and the full answer is printed on failure.
    EXPECT_EQ(response["message"].get<std::string>().rfind("cannot load model: .", 0), 0u) << response.dump();
}

TEST_F(ServiceHandling, ConfigureAndClassifyWithAModel) {
    // The model ignores its input and returns fixed scores, with the higher one, 2.0, in the place
    // of "brass".
    const std::string modelDir =
        testing::writeModelDir("def forward(self, x):\n    return torch.tensor([2.0, 0.0])\n", {"brass", "keys"});
    testing::StderrCapture quiet;
    const json configured = answer({11, "configure", {}, modelDir});
    EXPECT_EQ(configured, json::parse(R"({"id":11,"ok":true,"warnings":[]})"));

    // The same path gave "model-missing" while no model was loaded; now that one is configured,
    // the check for the file is reached.
    const json missingFile = answer({12, "classify", "/no/such.wav", {}});
    EXPECT_EQ(keysOf(missingFile), kErrorKeys);
    EXPECT_EQ(missingFile["error"], "file-missing");

    // A directory that exists but holds no model: the runtime's own error.
    const json notAModel = answer({13, "configure", {}, testing::makeTempSubdir("empty")});
    EXPECT_EQ(keysOf(notAModel), kErrorKeys);
    EXPECT_EQ(notAModel["error"], "helper-error");
    // Only the presence of a text is required, since its wording comes from the runtime.
    EXPECT_FALSE(notAModel["message"].get<std::string>().empty());
}

// Audio the decoder rejects is answered as an error, never with a result from the part
// before the damage (a FLAC cut inside a frame too); a file that decodes cleanly but
// ends early still classifies, with a warning saying where it ends.
TEST_F(ServiceHandling, DamagedAudioIsAnErrorAndACutFileClassifies) {
    const std::string dir = testing::makeTempSubdir("damaged");
    // Three seconds of tone: 3 * 44100 samples at 44100 per second. The times expected in the
    // messages below follow from this length.
    testing::writeWav(dir + "/tone.wav", testing::sine(3 * 44100, 440.0, 44100, 0.5f), 1, 44100);
    testing::convertWithFfmpeg(dir + "/tone.wav", dir + "/tone.flac");
    // The string gets its full size first because read fills existing bytes and does not grow it.
    std::string bytes(std::filesystem::file_size(dir + "/tone.flac"), '\0');
    std::ifstream(dir + "/tone.flac", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::string damaged = bytes;
    // The fixed seed makes mt19937 produce the same damage on every run.
    std::mt19937 generator(26);
    // Overwriting starts after the first third, so the file header and the early audio stay intact
    // and decoding gets under way before it meets the damage, about one second in.
    for (size_t i = damaged.size() / 3; i < damaged.size(); ++i) damaged[i] = static_cast<char>(generator());
    testing::writeTextFile(dir + "/damaged.flac", damaged);
    testing::writeTextFile(dir + "/cut.flac", bytes.substr(0, bytes.size() / 2));
    std::string wav(std::filesystem::file_size(dir + "/tone.wav"), '\0');
    std::ifstream(dir + "/tone.wav", std::ios::binary).read(wav.data(), static_cast<std::streamsize>(wav.size()));
    // Half of the WAV leaves about 1.5 seconds of samples, while its header still declares three.
    // Uncompressed samples have no frame that could be cut in two, so this decodes cleanly up to
    // the end, and the times appear in whole seconds as 0:01 of 0:03.
    testing::writeTextFile(dir + "/cut.wav", wav.substr(0, wav.size() / 2));

    testing::StderrCapture quiet;
    // An ASSERT, because the classifications below mean nothing without this model; the test stops
    // here if it does not load.
    ASSERT_EQ(answer({31,
                      "configure",
                      {},
                      testing::writeModelDir("def forward(self, x):\n    return torch.tensor("
                                             "[2.0, 0.0])\n",
                                             {"brass", "keys"})})["ok"],
              true);
    const json failed = answer({32, "classify", dir + "/damaged.flac", {}});
    EXPECT_EQ(keysOf(failed), kErrorKeys);
    EXPECT_EQ(failed["error"], "helper-error");
    // The text after the opening parenthesis is not compared; the position and the wording before
    // it are.
    EXPECT_EQ(failed["message"].get<std::string>().rfind("damaged audio at 0:01 (", 0), 0u) << failed.dump();
    const json cutFrame = answer({33, "classify", dir + "/cut.flac", {}});
    EXPECT_EQ(cutFrame["error"], "helper-error") << cutFrame.dump();
    EXPECT_EQ(cutFrame["message"].get<std::string>().rfind("damaged audio at 0:01 (", 0), 0u) << cutFrame.dump();
    const json cut = answer({34, "classify", dir + "/cut.wav", {}});
    EXPECT_EQ(cut["ok"], true) << cut.dump();
    EXPECT_EQ(cut["label"], "brass");
    EXPECT_EQ(cut["warnings"], json::array({"audio ends at 0:01 of 0:03"})) << cut.dump();
}

// A model whose forward fails still configures; each classification answers with
// the model's own message, and the next model classifies as usual.
TEST_F(ServiceHandling, ModelWhoseForwardRaisesConfiguresAndFailsEachClassification) {
    // The assertion holds only if the input sums to exactly 12345, which the tone does not.
    // Configure still answers ok without a warning, so the fault first shows when audio is
    // classified.
    const std::string failing = testing::writeModelDir(
        "def forward(self, x):\n    assert bool(x.sum() == 12345.0), 'weights missing for layer 3'\n    return x\n",
        {"a"});
    const std::string good =
        testing::writeModelDir("def forward(self, x):\n    return torch.tensor([2.0, 0.0])\n", {"brass", "keys"});
    const std::string audio = testing::makeTempSubdir("audio") + "/tone.wav";
    testing::writeWav(audio, testing::sine(32000, 440.0, 16000, 0.5f), 1, 16000);
    testing::StderrCapture quiet;
    EXPECT_EQ(answer({21, "configure", {}, failing}), json::parse(R"({"id":21,"ok":true,"warnings":[]})"));
    // Asked twice, so that the first failure may neither change the second answer nor leave the
    // classifier unusable.
    for (int64_t id : {22, 23}) {
        const json failed = answer({id, "classify", audio, {}});
        EXPECT_EQ(keysOf(failed), kErrorKeys);
        EXPECT_EQ(failed["error"], "helper-error");
        // The comparison is exact: the model's own assertion text has to come through, with no
        // stack trace around it.
        EXPECT_EQ(failed["message"], "prediction failed: RuntimeError: AssertionError: weights missing for layer 3");
    }
    // The working model replaces the failing one in the same classifier, which shows that the
    // failures left nothing behind.
    EXPECT_EQ(answer({24, "configure", {}, good})["ok"], true);
    const json classified = answer({25, "classify", audio, {}});
    EXPECT_EQ(classified["ok"], true);
    EXPECT_EQ(classified["label"], "brass");
}

TEST(ServiceErrors, ErrorResponseMapsEveryKindOfError) {
    // An exception_ptr can hold errors of unrelated types in one table, even a thrown int.
    struct Case {
        std::exception_ptr error;
        std::string code;
        std::string message;
    };
    // The three HelperError kinds keep their own codes, and other standard exceptions become
    // "helper-error" with their what() text. The int 42 has no text to offer, so it gets "unknown
    // error". An empty message is passed on as it is and not replaced.
    const Case cases[] = {
        {std::make_exception_ptr(HelperError::modelMissing("m")), "model-missing", "m"},
        {std::make_exception_ptr(HelperError::fileMissing("f /x")), "file-missing", "f /x"},
        {std::make_exception_ptr(HelperError::invalidRequest("")), "invalid-request", ""},
        {std::make_exception_ptr(std::runtime_error("runtime says no")), "helper-error", "runtime says no"},
        {std::make_exception_ptr(std::bad_alloc()), "helper-error", "std::bad_alloc"},
        {std::make_exception_ptr(42), "helper-error", "unknown error"},
    };
    for (const Case& c : cases) {
        const HelperResponse response = Helper::errorResponse(77, c.error);
        EXPECT_EQ(response.id, 77);
        EXPECT_FALSE(response.ok);
        EXPECT_EQ(response.error, c.code);
        EXPECT_EQ(response.message, c.message);
        // These are tests for presence, so even an empty warnings list would fail; it would add a
        // key to the error answer.
        EXPECT_FALSE(response.warnings || response.label || response.confidence || response.topProbs ||
                     response.durationMs);
    }
}

TEST(ServiceErrors, ExtractIdFromRawLines) {
    // -1 is the answer for a line without a usable id: not JSON, not an object, cut off, or
    // holding an id that is not a whole number in range. Only a top-level id counts, not one
    // inside "a" or in an array. Negative ids are valid, as -3 shows, so -1 can also be an id that
    // a request really carried.
    const std::pair<std::string, int64_t> cases[] = {
        {R"({"id":12})", 12},
        {R"({"id":12.0,"type":5})", 12},
        {R"({"id":12.5})", -1},
        {R"({"id":"12"})", -1},
        {R"({"id":null})", -1},
        {R"({"id":-3,"type":null})", -3},
        {R"({"id":9223372036854775808})", -1},
        {R"({"a":{"id":3}})", -1},
        {R"([{"id":3}])", -1},
        {R"({"id":3)", -1},
        {"", -1},
        {"   ", -1},
        {"12", -1},
    };
    for (const auto& [line, id] : cases) EXPECT_EQ(Helper::extractId(line), id) << line;
}

}  // namespace
}  // namespace coreml
