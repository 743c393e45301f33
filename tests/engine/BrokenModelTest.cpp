// A model directory the runtime cannot load: configure fails with one short line
// that names the fault, and the classifier keeps the model it had.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "engine/CoreMLClassifier.h"
#include "runtime/ModelRuntime.h"
#include "support/EngineStderr.h"
#include "support/TestClassifier.h"
#include "support/TestModels.h"

namespace coreml {
namespace {

using testing::makeTempSubdir;
using testing::writeModelDir;
using testing::writeTextFile;

// A broken directory: how to make it, and a piece its message must contain.
struct BrokenCase {
    // Names the instance in the test id and in failure output. GoogleTest needs these names to be
    // unique within the suite and made of letters, digits and underscores only.
    std::string name;
    // A plain function pointer, so listing a case creates nothing on disk; the directory is made
    // when the test body calls it.
    std::string (*make)();
    std::string messagePiece;
};

std::string plainFile() {
    const std::string path = makeTempSubdir("plain") + "/model.mlmodelc";
    writeTextFile(path, "not a model");
    return path;
}
std::string emptyDirectory() { return makeTempSubdir("empty"); }
// The file opens with the four signature bytes of a zip entry and then plain text, so it looks
// like an archive only at its start. The labels file is valid, which leaves model.pt as the only
// fault.
std::string corruptArchive() {
    const std::string dir = makeTempSubdir("corrupt");
    writeTextFile(dir + "/model.pt", "PK\x03\x04 this is not a zip archive");
    writeTextFile(dir + "/labels.txt", "a\nb\n");
    return dir;
}
// Two output values and no labels argument, so nothing gives the values a name.
std::string vectorWithoutLabels() {
    return writeModelDir("def forward(self, x):\n    return torch.tensor([0.5, 0.5])");
}
std::string declaredListOutput() {
    return writeModelDir("def forward(self, x) -> List[int]:\n    return [1, 2]", {"a", "b"});
}
std::string twoInputs() { return writeModelDir("def forward(self, x, y):\n    return x + y", {"a"}); }
std::string noForward() { return writeModelDir("def predict(self, x):\n    return x", {"a"}); }
// Two labels for two values: the count is right, so only the repetition can be refused.
std::string duplicateLabels() {
    return writeModelDir("def forward(self, x):\n    return torch.tensor([0.5, 0.5])", {"a", "a"});
}
std::string badConfigJson() {
    const std::string dir = writeModelDir("def forward(self, x):\n    return torch.tensor([0.5, 0.5])");
    writeTextFile(dir + "/config.json", "{\"id2label\": ");
    return dir;
}
// Two entries need the ids 0 and 1; here they are 0 and 2, so the expected message names the range
// 0 to 1.
std::string configIdsWithGap() {
    const std::string dir = writeModelDir("def forward(self, x):\n    return torch.tensor([0.5, 0.5])");
    writeTextFile(dir + "/config.json", R"({"id2label": {"0": "a", "2": "b"}})");
    return dir;
}

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenModelTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenModelTest, FailsWithOneShortLineAndKeepsThePreviousModel) {
    const BrokenCase& c = GetParam();
    testing::StderrCapture quiet;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    classifier.configure(writeModelDir("def forward(self, x) -> str:\n    return 'previous'"));
    // Held across the failed configure, so the last check can compare identity and not just
    // behaviour.
    const auto previous = classifier.currentModel();
    const std::string path = c.make();
    try {
        classifier.configure(path);
        // FAIL returns from the test body, so nothing below runs if the broken directory loads. An
        // exception of a type not derived from ModelRuntimeError passes the handler and fails the
        // test as well.
        FAIL() << "configured " << path;
    } catch (const ModelRuntimeError& error) {
        const std::string message = error.what();
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test.
        EXPECT_EQ(message.rfind("cannot load model: " + path, 0), 0u) << message;
        EXPECT_NE(message.find(c.messagePiece), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        // The limit covers the whole message, including the path of the temporary directory.
        EXPECT_LT(message.size(), 400u) << message;
    }
    EXPECT_EQ(classifier.currentModel(), previous);
}

INSTANTIATE_TEST_SUITE_P(
    Directories, BrokenModelTest,
    ::testing::Values(BrokenCase{"PlainFile", plainFile, "not a model directory"},
                      BrokenCase{"EmptyDirectory", emptyDirectory, "no model.pt"},
                      BrokenCase{"CorruptArchive", corruptArchive, "model.pt: "},
                      BrokenCase{"VectorWithoutLabels", vectorWithoutLabels, "no labels.txt"},
                      BrokenCase{"DeclaredListOutput", declaredListOutput, "unsupported model output: List[int]"},
                      BrokenCase{"TwoInputs", twoInputs, "forward must take one tensor, it takes 2 inputs"},
                      BrokenCase{"NoForward", noForward, "forward"},
                      BrokenCase{"DuplicateLabels", duplicateLabels, "label \"a\" is given twice"},
                      BrokenCase{"BadConfigJson", badConfigJson, "config.json: "},
                      BrokenCase{"ConfigIdsWithGap", configIdsWithGap, "id2label keys must be the numbers 0 to 1"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace coreml
