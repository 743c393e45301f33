// The shipped model on the shipped examples: each clip gets its instrument family,
// with the confidences the README shows (float32's; where the convolutions compute in
// bfloat16, within the 0.01 that reduced precision may move a probability).
#include <gtest/gtest.h>

#include <string>

#include "base/RuntimeSettings.h"
#include "engine/CoreMLClassifier.h"
#include "support/EngineStderr.h"
#include "support/TestClassifier.h"

namespace coreml {
namespace {

TEST(ShippedModel, EachExampleGetsItsFamily) {
    struct Case {
        const char* file;
        const char* label;
        double confidence;  // in percent (the README's table shows one decimal)
    };
    const Case cases[] = {
        {"drum-pattern.m4a", "drums", 92.93},     {"flute-melody.mp3", "flute", 96.03},
        {"guitar-chords.ogg", "guitar", 97.38},   {"piano-phrase.wav", "keyboard", 70.54},
        {"trumpet-fanfare.opus", "brass", 97.86}, {"violin-phrase.flac", "strings", 97.87},
    };
    const double tolerancePercent = RuntimeSettings::current().reducedPrecision ? 1.0 : 0.05;
    testing::StderrCapture quiet;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    classifier.configure(std::string(PROJECT_SOURCE_DIR) + "/models/instrument-family");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ClassificationResult result =
            classifier.classify(std::string(PROJECT_SOURCE_DIR) + "/examples/" + c.file);
        EXPECT_EQ(result.label, c.label);
        EXPECT_NEAR(result.confidence * 100, c.confidence, tolerancePercent);
    }
}

}  // namespace
}  // namespace coreml
