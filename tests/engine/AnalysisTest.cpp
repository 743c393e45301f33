// Per-chunk analysis of a file: chunk times traced back through removed silence,
// the observer's calls, and classify() as analyze()'s whole-file result.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "audio/AudioReader.h"
#include "engine/CoreMLClassifier.h"
#include "support/AudioFiles.h"
#include "support/TestClassifier.h"
#include "support/TestModels.h"

namespace coreml {
namespace {

// Test signals are written at 16 kHz, the rate the reader returns, so a sample index in the
// written signal and an index in keptRanges count the same thing and can be compared without
// conversion.
constexpr int rate = 16000;

// Scores "low" by the mean of the lower half of the mel bands and "high" by the upper
// half, so a low tone and a high tone get different labels.
const char* const bandModel =
    "def forward(self, x):\n"
    "    return torch.stack([x[0, :, :64].mean(), x[0, :, 64:].mean()])";

void append(std::vector<float>& signal, const std::vector<float>& part) {
    signal.insert(signal.end(), part.begin(), part.end());
}

TEST(ReadMono16kAudio, KeptRangesDescribeTheSamplesReturned) {
    const testing::TempDir dir;
    // Two seconds of tone, three of zeros and one of tone put the second tone at sample 5 * 16000
    // = 80000, which is where the second kept range is expected to begin, give or take a frame.
    std::vector<float> signal = testing::sine(2 * rate, 440.0, rate, 0.5f);
    append(signal, std::vector<float>(3 * rate, 0.0f));
    append(signal, testing::sine(rate, 440.0, rate, 0.5f));
    const auto path = (dir / "gap.wav").string();
    testing::writeWav(path, signal, 1, rate);

    const AudioReader::Mono16kAudio audio = AudioReader::readMono16kAudio(path);
    EXPECT_EQ(audio.samples, AudioReader::readMono16kSamples(path));
    EXPECT_EQ(audio.originalSampleCount, static_cast<int64_t>(signal.size()));
    // Must stop the test on a mismatch, because keptRanges[1] is indexed further down.
    ASSERT_EQ(audio.keptRanges.size(), 2u);
    int64_t keptTotal = 0;
    for (const auto& range : audio.keptRanges) {
        keptTotal += range.endSample - range.startSample;
        // Each kept stretch holds the original samples at those positions.
        for (int64_t i = range.startSample; i < range.endSample; i += 997) {
            // keptTotal already includes this range, so it is the joined position of the range's
            // end, and sample i lies endSample - i before it. If 32000 samples were kept earlier
            // and this range is [80000, 96000), keptTotal is 48000 and i = 80000 maps to 48000 -
            // 16000 = 32000.
            const int64_t joined = keptTotal - (range.endSample - i);
            EXPECT_EQ(audio.samples[static_cast<size_t>(joined)], signal[static_cast<size_t>(i)]);
        }
    }
    EXPECT_EQ(keptTotal, static_cast<int64_t>(audio.samples.size()));
    EXPECT_EQ(audio.keptRanges[0].startSample, 0);
    EXPECT_NEAR(audio.keptRanges[1].startSample, 5 * rate, 1100);  // within a frame of the tone
}

// 14.5 s of a low tone, a minute of silence, 25 s of a high tone: about 39.5 s of
// sound, four chunks; the second holds sound from both sides of the removed minute
// and covers none of it.
TEST(Analyze, ChunkTimesMapBackAcrossALongSilentGap) {
    const testing::TempDir dir;
    std::vector<float> signal = testing::sine(static_cast<int64_t>(14.5 * rate), 200.0, rate, 0.5f);
    append(signal, std::vector<float>(60 * rate, 0.0f));
    append(signal, testing::sine(25 * rate, 4000.0, rate, 0.5f));
    const auto path = (dir / "two-parts.wav").string();
    testing::writeWav(path, signal, 1, rate);

    CoreMLClassifier classifier(testing::classifierOptions(1));
    classifier.configure(testing::writeModelDir(bandModel, {"low", "high"}));

    std::vector<std::string> calls;
    AnalysisObserver observer;
    observer.details = true;
    observer.audioRead = [&](const AudioSummary& audio) {
        calls.push_back("read " + std::to_string(audio.chunkCount));
    };
    observer.chunkDone = [&](const ChunkAnalysis& chunk, size_t chunkCount) {
        calls.push_back("chunk " + std::to_string(chunk.index) + "/" + std::to_string(chunkCount));
    };
    const FileAnalysis analysis = classifier.analyze(path, observer);

    EXPECT_EQ(calls, (std::vector<std::string>{"read 4", "chunk 0/4", "chunk 1/4", "chunk 2/4", "chunk 3/4"}));
    EXPECT_NEAR(analysis.audio.originalSeconds, 99.5, 1e-3);
    EXPECT_NEAR(analysis.audio.soundSeconds, 39.5, 0.2);
    EXPECT_NEAR(analysis.audio.peakAmplitude, 0.5, 0.01);

    struct Expected {
        std::vector<std::pair<double, double>> spans;
        const char* label;  // nullptr: half of each tone, either label
    };
    const Expected expected[] = {
        {{{0, 10}}, "low"}, {{{10, 14.5}, {74.5, 80}}, nullptr}, {{{80, 90}}, "high"}, {{{90, 99.5}}, "high"}};
    ASSERT_EQ(analysis.chunks.size(), 4u);
    const double slackSeconds = 0.2;  // silence removal keeps up to a frame around the sound
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        const ChunkAnalysis& chunk = analysis.chunks[i];
        EXPECT_EQ(chunk.index, i);
        ASSERT_EQ(chunk.spans.size(), expected[i].spans.size());
        for (size_t j = 0; j < chunk.spans.size(); ++j) {
            EXPECT_NEAR(chunk.spans[j].startSeconds, expected[i].spans[j].first, slackSeconds);
            EXPECT_NEAR(chunk.spans[j].endSeconds, expected[i].spans[j].second, slackSeconds);
        }
        ASSERT_EQ(chunk.probabilities.size(), 2u);
        if (expected[i].label) {
            const std::string other = std::string(expected[i].label) == "low" ? "high" : "low";
            EXPECT_GT(chunk.probabilities.at(expected[i].label), chunk.probabilities.at(other));
        }
    }

    // classify is the same pipeline's whole-file answer.
    const ClassificationResult classified = classifier.classify(path);
    EXPECT_EQ(classified.label, analysis.result.label);
    EXPECT_EQ(classified.confidence, analysis.result.confidence);
    // Each chunk counts by its sound: the last holds what is left after three whole ones.
    ProbabilityAverage averaged;
    for (const ChunkAnalysis& chunk : analysis.chunks) {
        averaged.add(chunk.probabilities, chunk.index < 3 ? 1.0 : (analysis.audio.soundSeconds - 30.0) / 10.0);
    }
    EXPECT_NEAR(analysis.result.confidence, averaged.mean().at(analysis.result.label), 1e-12);
}

// A multi-label model's chunks are independent probabilities (sigmoids of its logits)
// averaged by their sound as a one-of-N model's are; topProbs keeps them as they are,
// the label and confidence being its first entry. 10 s of a low tone then 5 s of a high
// one: a whole chunk of "low", half a chunk of "high", and "any" in both.
TEST(Analyze, MultiLabelProbabilitiesStandAloneAndAverageBySound) {
    const testing::TempDir dir;
    std::vector<float> signal = testing::sine(10 * rate, 200.0, rate, 0.5f);
    append(signal, testing::sine(5 * rate, 4000.0, rate, 0.5f));
    const auto path = (dir / "low-then-high.wav").string();
    testing::writeWav(path, signal, 1, rate);
    const char* const saturated =
        "def forward(self, x):\n"
        "    d = (x[0, :, :64].mean() - x[0, :, 64:].mean()) * 1000.0\n"
        "    return torch.stack([d, -d, torch.tensor(5.0)])";

    CoreMLClassifier classifier(testing::classifierOptions(1));
    classifier.configure(testing::writeMultiLabelModelDir(saturated, {"low", "high", "any"}));
    AnalysisObserver details;
    details.details = true;
    const FileAnalysis analysis = classifier.analyze(path, details);
    ASSERT_EQ(analysis.chunks.size(), 2u);
    const double any = 1 / (1 + std::exp(-5.0));
    EXPECT_NEAR(analysis.chunks[0].probabilities.at("low"), 1.0, 1e-9);
    EXPECT_NEAR(analysis.chunks[0].probabilities.at("high"), 0.0, 1e-9);
    EXPECT_NEAR(analysis.chunks[1].probabilities.at("high"), 1.0, 1e-9);
    EXPECT_NEAR(analysis.chunks[0].probabilities.at("any"), any, 1e-6);

    const ClassificationResult& result = analysis.result;
    ASSERT_EQ(result.topProbs.size(), 3u);
    const double lastWeight = (analysis.audio.soundSeconds - 10.0) / 10.0;
    EXPECT_EQ(result.topProbs[0].label, "any");
    EXPECT_NEAR(result.topProbs[0].prob, any, 1e-6);
    EXPECT_EQ(result.topProbs[1].label, "low");
    EXPECT_NEAR(result.topProbs[1].prob, 1.0 / (1.0 + lastWeight), 1e-6);
    EXPECT_EQ(result.topProbs[2].label, "high");
    EXPECT_NEAR(result.topProbs[2].prob, lastWeight / (1.0 + lastWeight), 1e-6);
    EXPECT_EQ(result.label, "any");
    EXPECT_EQ(result.confidence, result.topProbs[0].prob);

    // The same graph as a one-of-N model shares one probability between the labels.
    classifier.configure(testing::writeModelDir(saturated, {"low", "high", "any"}, true));
    double sum = 0;
    for (const TopProbability& entry : classifier.classify(path).topProbs) sum += entry.prob;
    EXPECT_NEAR(sum, 1.0, 1e-9);
}

TEST(Analyze, EmptyAudioIsNoSoundWithoutAChunk) {
    const testing::TempDir dir;
    const auto path = (dir / "empty.wav").string();
    testing::writeWav(path, {}, 1, rate);
    CoreMLClassifier classifier(testing::classifierOptions(1));
    classifier.configure(testing::writeModelDir(bandModel, {"low", "high"}));
    AnalysisObserver details;
    details.details = true;
    size_t chunksReported = 1;
    details.audioRead = [&](const AudioSummary& audio) { chunksReported = audio.chunkCount; };
    const FileAnalysis analysis = classifier.analyze(path, details);
    EXPECT_EQ(analysis.audio.soundSeconds, 0.0);
    EXPECT_EQ(analysis.audio.peakAmplitude, 0.0f);
    EXPECT_TRUE(analysis.audio.noSound);
    EXPECT_EQ(chunksReported, 0u);
    EXPECT_TRUE(analysis.chunks.empty());
    EXPECT_EQ(analysis.result.warnings, std::vector<std::string>{std::string(kNoSoundWarning)});
}

}  // namespace
}  // namespace coreml
