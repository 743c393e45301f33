// The classifier's model slot: configure() and currentModel(), and its construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/HelperError.h"
#include "base/MLMultiArray.h"
#include "engine/CoreMLClassifier.h"
#include "support/EngineStderr.h"
#include "support/TestClassifier.h"
#include "support/TestModels.h"

namespace coreml {
namespace {

using testing::filledArray;
using testing::makeTempSubdir;
using testing::writeModelDir;

// Loads a good model first, so that the test can also show that a missing path neither replaces
// the model nor logs anything.
TEST(ClassifierConfigureTest, MissingPathIsModelMissingWithThePathAsGiven) {
    testing::StderrCapture capture;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    const std::string modelDir = writeModelDir("def forward(self, x) -> str:\n    return 'a'");
    classifier.configure(modelDir);
    const auto previous = classifier.currentModel();
    for (const std::string path : {"relative/missing.mlmodelc", "/no/such/dir"}) {
        try {
            classifier.configure(path);
            FAIL() << path;
        } catch (const HelperError& error) {
            EXPECT_EQ(error.errorCase(), HelperError::Case::modelMissing);
            // The path appears exactly as it was passed in; the relative one is not turned into an
            // absolute one.
            EXPECT_EQ(error.errorDescription(), "InstrumentClassifier.mlmodelc not found: " + path);
        }
    }
    EXPECT_EQ(classifier.currentModel(), previous);
    // Compares the complete output: one line from construction and one from the successful load.
    // The two failed calls must add none.
    const auto lines = capture.stop();
    EXPECT_EQ(lines, (std::vector<std::string>{"[coreml-helper] mel concurrency limit=1",
                                               "[coreml-helper] loaded CoreML model: " + modelDir}));
}

TEST(ClassifierConfigureTest, UnconfiguredHasNoModel) {
    testing::StderrCapture quiet;
    CoreMLClassifier classifier(testing::classifierOptions(2));
    // Reading the empty slot throws instead of returning a null model.
    try {
        classifier.currentModel();
        FAIL();
    } catch (const HelperError& error) {
        EXPECT_EQ(error.errorCase(), HelperError::Case::modelMissing);
        EXPECT_EQ(error.errorDescription(), "CoreML model is not configured");
    }
}

TEST(ClassifierConfigureTest, EmptyPathIsTheCurrentDirectory) {
    testing::StderrCapture quiet;
    const std::string dir = writeModelDir("def forward(self, x) -> str:\n    return 'here'");
    // The current directory belongs to the whole process, so it is saved here and put back before
    // the prediction.
    const auto saved = std::filesystem::current_path();
    CoreMLClassifier classifier(testing::classifierOptions(1));
    // Set after construction: the empty path is resolved when configure runs, not when the
    // classifier is built.
    std::filesystem::current_path(makeTempSubdir("cwd"));
    EXPECT_THROW(classifier.configure(""), ModelRuntimeError);  // exists, but holds no model
    std::filesystem::current_path(dir);
    classifier.configure("");
    std::filesystem::current_path(saved);
    // The prediction runs from another directory again, so the loaded model must not depend on the
    // current one.
    EXPECT_EQ(classifier.currentModel()->predict(*filledArray(0)).classLabel, std::optional<std::string>("here"));
}

// There is no reuse by path: a second configure with the same directory reads it again and puts a
// new model object in the slot.
TEST(ClassifierConfigureTest, SamePathTwiceLoadsTwiceAndReplaces) {
    testing::StderrCapture capture;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    const std::string dir = writeModelDir("def forward(self, x) -> str:\n    return 'a'");
    classifier.configure(dir);
    // Keeping the first model alive makes the comparison below meaningful, as a freed object's
    // address could be used again.
    const auto first = classifier.currentModel();
    classifier.configure(dir);
    const auto second = classifier.currentModel();
    EXPECT_NE(first, second);
    // The earlier holder keeps a working model.
    EXPECT_EQ(first->predict(*filledArray(0)).classLabel, std::optional<std::string>("a"));
    EXPECT_EQ(testing::linesStartingWith(capture.stop(), "[coreml-helper] loaded CoreML model: ").size(), 2u);
}

TEST(ClassifierConfigureTest, RelativePathIsTakenFromTheCurrentDirectory) {
    testing::StderrCapture quiet;
    const std::string dir = writeModelDir("def forward(self, x) -> str:\n    return 'rel'");
    const auto saved = std::filesystem::current_path();
    // Moves to the parent of the model directory, so that its last path component alone is a valid
    // relative path.
    std::filesystem::current_path(std::filesystem::path(dir).parent_path());
    CoreMLClassifier classifier(testing::classifierOptions(1));
    const std::string relative = std::filesystem::path(dir).filename().string();
    classifier.configure(relative);
    // Restored before predicting, which shows that the path is needed only while loading.
    std::filesystem::current_path(saved);
    EXPECT_EQ(classifier.currentModel()->predict(*filledArray(0)).classLabel, std::optional<std::string>("rel"));
}

// Limits below one are raised to one: 0 and -3 both give 1, while 7 stays 7. With no permit at
// all, no mel computation could ever start.
TEST(ClassifierConstructionTest, ConcurrencyLimitIsAtLeastOne) {
    struct Case {
        int limit;
        int count;
    };
    for (const Case c : {Case{0, 1}, Case{-3, 1}, Case{1, 1}, Case{7, 7}}) {
        testing::StderrCapture capture;
        CoreMLClassifier classifier(testing::classifierOptions(c.limit));
        EXPECT_EQ(classifier.melSemaphoreCount(), c.count);
        // The logged number is the corrected limit, not the requested one, and it is the only line
        // that construction writes.
        EXPECT_EQ(capture.stop(),
                  (std::vector<std::string>{"[coreml-helper] mel concurrency limit=" + std::to_string(c.count)}));
    }
}

}  // namespace
}  // namespace coreml
