// The whole classification of a file: order of checks, diagnostic lines, chunk
// handling, ranking, model replacement while a classification runs, and files read in
// two passes answering exactly as when held whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioReader.h"
#include "base/HelperError.h"
#include "engine/CoreMLClassifier.h"
#include "support/AudioFiles.h"
#include "support/EngineStderr.h"
#include "support/TestClassifier.h"
#include "support/TestModels.h"

namespace coreml {
namespace {

using testing::linesStartingWith;
using testing::StderrCapture;
using testing::writeModelDir;

const std::string prefix = "[coreml-helper] ";

// A steady tone with no silence, 16 kHz mono, so the reader keeps every sample.
std::string toneFile(const testing::TempDir& dir, const std::string& name, double seconds) {
    const auto path = dir / name;
    // The frame count follows from the fixed rate of 16000: 25.0 seconds become 400000 frames.
    testing::writeWav(path, testing::sine(static_cast<int64_t>(seconds * 16000), 440.0, 16000, 0.5f), 1, 16000,
                      testing::WavEncoding::pcm16);
    return path.string();
}

// The line with every duration ("=12.3ms": digits, a point, one digit, "ms")
// replaced by "=#ms"; any other shape of number stays and fails the comparison.
std::string masked(const std::string& line) {
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        // The character is copied before the test, so the equals sign stays in the output and only
        // what follows it can be replaced.
        out += line[i];
        if (line[i++] != '=') continue;
        size_t j = i;
        while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
        // Needs at least one digit before the point, and checks that four more characters exist
        // before reading them. In "=12.3ms" i is at the 1 and j stops at the point, so j + 4 is
        // the end of the line. For "=0.875" the text after the first decimal is "75", not "ms", so
        // the number is kept.
        const bool duration = j > i && j + 4 <= line.size() && line[j] == '.' &&
                              std::isdigit(static_cast<unsigned char>(line[j + 1])) &&
                              line.compare(j + 2, 2, "ms") == 0 && (j + 4 == line.size() || line[j + 4] == ' ');
        if (duration) {
            out += "#ms";
            // Continues right after the "ms". When the value is no duration, i still points just
            // behind the equals sign and the value is copied character by character.
            i = j + 4;
        }
    }
    return out;
}

// The one line that starts with `start`, masked; fails and gives "" when there is
// not exactly one.
std::string theLine(const std::vector<std::string>& lines, const std::string& start) {
    const std::vector<std::string> found = linesStartingWith(lines, start);
    // A non-fatal check, because GoogleTest's ASSERT macros can be used only in functions that
    // return void.
    EXPECT_EQ(found.size(), 1u) << start << "\n" << ::testing::PrintToString(lines);
    return found.size() == 1 ? masked(found[0]) : "";
}

class PipelineTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so file names may repeat between tests.
    testing::TempDir audioDir;
};

// Chunks are 10 seconds long, so 25 seconds give two whole chunks and a half-filled third.
TEST_F(PipelineTest, TwentyFiveSecondsGiveThreeChunksAndTheFullSetOfLines) {
    const std::string file = toneFile(audioDir, "tone25.wav", 25.0);
    StderrCapture capture;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    classifier.configure(
        writeModelDir("def forward(self, x):\n    return torch.tensor([0.125, 0.875])", {"flute", "cello"}));
    const ClassificationResult result = classifier.classify(file);
    const auto lines = capture.stop();

    EXPECT_EQ(result.label, "cello");
    // Exact although the last chunk has half weight: 0.875 + 0.875 + 0.4375 is 2.1875, and divided
    // by 2.5 that is 0.875. All these values are exact in binary.
    EXPECT_EQ(result.confidence, 0.875);
    ASSERT_EQ(result.topProbs.size(), 2u);
    EXPECT_EQ(result.topProbs[0].label, "cello");
    EXPECT_EQ(result.topProbs[1].label, "flute");
    EXPECT_EQ(result.topProbs[1].prob, 0.125);
    EXPECT_TRUE(result.warnings.empty());

    // The classification's lines, each once, their timings masked; the chunk lines in
    // chunk order.
    EXPECT_EQ(theLine(lines, prefix + "classify start "), prefix + "classify start path=" + file);
    // 400000 is 25 seconds at 16000 samples per second, so no sample of the tone was removed.
    EXPECT_EQ(theLine(lines, prefix + "audio read+convert done "),
              prefix + "audio read+convert done samples=400000 duration=#ms");
    EXPECT_EQ(theLine(lines, prefix + "chunking done "), prefix + "chunking done chunkCount=3 duration=#ms");
    EXPECT_EQ(theLine(lines, prefix + "mel backend "), prefix + "mel backend selected=objc-vdsp");
    // The space after "chunk" matters: without it the "chunking done" line would match too.
    const std::vector<std::string> chunkLines = linesStartingWith(lines, prefix + "chunk ");
    ASSERT_EQ(chunkLines.size(), 3u) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < chunkLines.size(); ++i) {
        // The log numbers chunks from 1, the loop from 0. Equality after masking also fixes the
        // order of the timings and their format of one decimal.
        EXPECT_EQ(masked(chunkLines[i]), prefix + "chunk " + std::to_string(i + 1) +
                                             "/3 done melWait=#ms mel=#ms predictionWait=#ms prediction=#ms "
                                             "probabilities=#ms total=#ms");
    }
    EXPECT_EQ(theLine(lines, prefix + "classify done "), prefix +
                                                             "classify done label=cello confidence=0.875 "
                                                             "predictedChunks=3 melWait=#ms mel=#ms "
                                                             "predictionWait=#ms prediction=#ms "
                                                             "probabilities=#ms average=#ms total=#ms");
    // The run ends with its answer.
    EXPECT_EQ(masked(lines.back()).rfind(prefix + "classify done ", 0), 0u) << lines.back();
}

// Nothing audible after silence removal is no sound: no chunk is predicted (a model's
// guess on digital silence is not an instrument) and the answer says so.
TEST_F(PipelineTest, SilenceIsAnsweredAsNoSoundWithoutPredicting) {
    std::vector<float> antiphase;  // stereo whose channels cancel in the down-mix
    // Each sample is followed by its negative, so each channel is a loud tone on its own while
    // their average is zero.
    for (float sample : testing::sine(16000 * 3, 440.0, 16000, 0.5f)) {
        antiphase.push_back(sample);
        antiphase.push_back(-sample);
    }
    struct Case {
        const char* name;
        std::vector<float> interleaved;
        int channels;
    };
    // From no samples at all to a tone too quiet to hear: an amplitude of 0.0003 is about -70.5 dB
    // below full scale. The single sample is loud, yet too short to count as sound.
    const Case table[] = {
        {"empty.wav", {}, 1},
        {"one-sample.wav", {0.5f}, 1},
        {"twenty-seconds-of-zeros.wav", std::vector<float>(16000 * 20, 0.0f), 1},
        {"antiphase.wav", antiphase, 2},
        {"at-minus-70-dbfs.wav", testing::sine(16000 * 3, 440.0, 16000, 0.0003f), 1},
    };
    CoreMLClassifier classifier(testing::classifierOptions(1));
    {
        // Confined to this block, so this capture has ended before the loop starts one for each
        // file.
        StderrCapture quiet;
        classifier.configure(writeModelDir("def forward(self, x) -> str:\n    return 'piano'"));
    }
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        const auto file = audioDir / c.name;
        testing::writeWav(file, c.interleaved, c.channels, 16000);
        // A new capture for each file, since theLine accepts exactly one matching line and the
        // classifier is shared by all cases.
        StderrCapture capture;
        const ClassificationResult result = classifier.classify(file.string());
        const auto lines = capture.stop();
        // The model would answer "piano" to any input, so this label proves that it was not asked.
        EXPECT_EQ(result.label, "Unknown");
        EXPECT_EQ(result.confidence, 0.0);
        EXPECT_TRUE(result.topProbs.empty());
        // The warning tells this case from a model that returned nothing, which also gives
        // "Unknown" but without a warning.
        EXPECT_EQ(result.warnings, std::vector<std::string>{"no sound in file"});
        EXPECT_EQ(theLine(lines, prefix + "chunking done "), prefix + "chunking done chunkCount=0 duration=#ms");
        EXPECT_TRUE(linesStartingWith(lines, prefix + "chunk ").empty()) << ::testing::PrintToString(lines);
        // Without a winner the line has neither a confidence nor an average timing.
        EXPECT_EQ(theLine(lines, prefix + "classify done "),
                  prefix +
                      "classify done label=Unknown predictedChunks=0 melWait=#ms mel=#ms "
                      "predictionWait=#ms prediction=#ms probabilities=#ms total=#ms");
    }
}

// A last chunk counts by its share of real samples: 0.15 s of sound and 9.85 s of zero
// fill weigh 0.015 of a whole chunk, not as much.
TEST_F(PipelineTest, TheLastChunkCountsByItsSound) {
    // 10.15 seconds are one whole chunk plus 0.15 seconds, or 2400 samples, of a second one.
    const std::string file = toneFile(audioDir, "tone10.15.wav", 10.15);
    StderrCapture quiet;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    // Frame 900 (9 s into a chunk) is tone in the first chunk, zero fill in the second.
    classifier.configure(
        writeModelDir("def forward(self, x) -> Dict[str, float]:\n"
                      "    d: Dict[str, float] = {}\n"
                      "    full = bool(x[0, 900].max() > 0.0)\n"
                      "    d['a'] = 0.75 if full else 0.25\n"
                      "    d['b'] = 0.25 if full else 0.75\n"
                      "    return d"));
    const ClassificationResult result = classifier.classify(file);
    const double weight = 2400.0 / 160000.0;
    EXPECT_EQ(result.label, "a");
    // With the weight of 0.015 this is 0.75375 / 1.015, about 0.7426. Equal weights would give 0.5
    // and a tie between both labels. The tolerance allows for rounding and for the model's
    // numbers.
    EXPECT_NEAR(result.confidence, (0.75 + 0.25 * weight) / (1.0 + weight), 1e-6);
    // Whole chunks alone are the plain mean, exactly.
    const ClassificationResult whole = classifier.classify(toneFile(audioDir, "tone20.wav", 20.0));
    // 20 seconds fill two chunks completely, so both weigh 1 and both have tone at frame 900.
    EXPECT_EQ(whole.confidence, 0.75);
}

TEST_F(PipelineTest, EmptyMapsGiveUnknown) {
    // 12 seconds make two chunks, so the maps of more than one prediction have to be found empty.
    const std::string file = toneFile(audioDir, "tone12.wav", 12.0);
    StderrCapture capture;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    classifier.configure(
        writeModelDir("def forward(self, x) -> Dict[str, float]:\n"
                      "    d: Dict[str, float] = {}\n    return d"));
    const ClassificationResult result = classifier.classify(file);
    const auto lines = capture.stop();
    EXPECT_EQ(result.label, "Unknown");
    EXPECT_EQ(result.confidence, 0.0);
    EXPECT_TRUE(result.topProbs.empty());
    // Sound was found and the model was run, so the "no sound in file" warning must not appear.
    EXPECT_TRUE(result.warnings.empty());
    // Both chunks were processed and logged, although the summary below reports zero predicted
    // chunks because no map held a label.
    EXPECT_EQ(linesStartingWith(lines, prefix + "chunk ").size(), 2u);
    EXPECT_EQ(masked(lines.back()), prefix +
                                        "classify done label=Unknown predictedChunks=0 melWait=#ms mel=#ms "
                                        "predictionWait=#ms prediction=#ms probabilities=#ms total=#ms");
}

TEST_F(PipelineTest, EmptyChunkMapsAreLeftOutOfTheAverageButCounted) {
    // 15 s of tone: frame 900 (9 s into the chunk) is tone in chunk 1 and zero
    // samples in chunk 2, whose normalised log-mel values are all negative.
    const std::string file = toneFile(audioDir, "tone15.wav", 15.0);
    StderrCapture capture;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    classifier.configure(
        writeModelDir("def forward(self, x) -> Dict[str, float]:\n"
                      "    d: Dict[str, float] = {}\n"
                      "    if bool(x[0, 900].max() > 0.0):\n"
                      "        d['a'] = 0.75\n"
                      "        d['b'] = 0.25\n"
                      "    return d"));
    const ClassificationResult result = classifier.classify(file);
    const auto lines = capture.stop();
    // The second chunk holds 5 seconds of sound and would weigh 0.5. Leaving its empty map out
    // must drop that weight from the divisor as well: 0.75 / 1, not 0.75 / 1.5, which would be
    // 0.5.
    EXPECT_EQ(result.label, "a");
    EXPECT_EQ(result.confidence, 0.75);  // one map of two chunks: not halved
    // The count includes the chunk with the empty map, unlike the case where every map is empty
    // and the line says 0. Only the start of the line is compared, up to the timings.
    EXPECT_EQ(lines.back().rfind(prefix + "classify done label=a confidence=0.75 predictedChunks=2 ", 0), 0u)
        << lines.back();
}

TEST_F(PipelineTest, ThirtyClassesRankedHighestFirst) {
    // Two seconds fit in one chunk, so the ranking comes from a single prediction.
    const std::string file = toneFile(audioDir, "tone2.wav", 2.0);
    std::vector<std::string> labels;
    for (int i = 0; i < 30; ++i) labels.push_back("class" + std::to_string(i));
    StderrCapture quiet;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    // Scores rise and fall so that neither label order nor output order is the ranking.
    classifier.configure(
        writeModelDir("def forward(self, x):\n    return -((torch.arange(30).float() - 17.0) ** 2) / 50.0", labels));
    const ClassificationResult result = classifier.classify(file);
    ASSERT_EQ(result.topProbs.size(), 30u);
    // The score is highest, at zero, for index 17 and falls off on both sides.
    EXPECT_EQ(result.label, "class17");
    EXPECT_EQ(result.topProbs[0].label, "class17");
    EXPECT_EQ(result.confidence, result.topProbs[0].prob);
    double sum = 0;
    for (size_t i = 0; i < result.topProbs.size(); ++i) {
        sum += result.topProbs[i].prob;
        if (i > 0) {
            // Not strictly greater, because classes at the same distance from 17, such as 16 and
            // 18, have equal scores.
            EXPECT_GE(result.topProbs[i - 1].prob, result.topProbs[i].prob) << i;
        }
    }
    // The model's scores are zero or negative, so they must have been turned into probabilities;
    // the tolerance only covers rounding in the sum.
    EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST_F(PipelineTest, ModelIsCheckedBeforeTheFileAndNeitherLogs) {
    StderrCapture capture;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    // Missing in both calls, so the error that comes out shows which check ran first.
    const std::string missing = "no/such/file.wav";
    try {
        classifier.classify(missing);
        FAIL();
    } catch (const HelperError& error) {
        EXPECT_EQ(error.errorCase(), HelperError::Case::modelMissing);
        EXPECT_EQ(error.errorDescription(), "CoreML model is not configured");
    }
    // With a model in place the same call gets past the first check and fails on the file.
    classifier.configure(writeModelDir("def forward(self, x) -> str:\n    return 'a'"));
    try {
        classifier.classify(missing);
        FAIL();
    } catch (const HelperError& error) {
        EXPECT_EQ(error.errorCase(), HelperError::Case::fileMissing);
        EXPECT_EQ(error.errorDescription(), "Audio file not found: " + missing);
    }
    // The shortened prefix covers both the start and the done line; neither failed call may write
    // one.
    EXPECT_TRUE(linesStartingWith(capture.stop(), prefix + "classify").empty());
}

TEST_F(PipelineTest, UndecodableFileFailsAfterTheStartLine) {
    const auto file = audioDir / "notes.wav";
    // Creates the file as an empty WAV and then overwrites it with text, so it passes the
    // existence check and fails only when its content is decoded.
    testing::writeWav(file, {}, 1, 16000);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "this is not audio at all";
    }
    StderrCapture capture;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    classifier.configure(writeModelDir("def forward(self, x) -> str:\n    return 'a'"));
    // The type of the exception is left open; the test fixes only how far the call got.
    EXPECT_ANY_THROW(classifier.classify(file.string()));
    const auto lines = capture.stop();
    // The start line comes before the file is read, so it is present while the lines for reading
    // and for the finished call are not.
    EXPECT_EQ(linesStartingWith(lines, prefix + "classify start path=").size(), 1u);
    EXPECT_TRUE(linesStartingWith(lines, prefix + "audio read").empty());
    EXPECT_TRUE(linesStartingWith(lines, prefix + "classify done").empty());
}

TEST_F(PipelineTest, FailingPredictionEndsTheCallAndFreesBothSemaphores) {
    // 21 seconds give three chunks, the last with one second of sound.
    const std::string file = toneFile(audioDir, "tone21.wav", 21.0);
    StderrCapture capture;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    // Fails on the last chunk only, whose frame 900 lies in the zero samples.
    classifier.configure(
        writeModelDir("def forward(self, x) -> Dict[str, float]:\n"
                      "    d: Dict[str, float] = {'a': 1.0}\n"
                      "    if bool(x[0, 900].max() < 0.0):\n"
                      "        d['a'] = torch.zeros(2).sum(1).item()\n"
                      "    return d"));
    // torch.zeros(2) has a single dimension, so summing over dimension 1 raises an error inside
    // the model, and it has to surface as the runtime's own error type.
    EXPECT_THROW(classifier.classify(file), ModelRuntimeError);
    auto lines = capture.stop();
    // The two good chunks were logged before the third failed, so the error arose in the
    // prediction and not at loading.
    ASSERT_EQ(linesStartingWith(lines, prefix + "chunk ").size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(linesStartingWith(lines, prefix + "classify done").empty());
    // Both semaphores are back: a second classification on a good model runs.
    StderrCapture quiet;
    classifier.configure(writeModelDir("def forward(self, x) -> str:\n    return 'b'"));
    // The limit is one, so a permit kept by the failed call would leave this one waiting for ever.
    EXPECT_EQ(classifier.classify(file).label, "b");
}

TEST_F(PipelineTest, ConcurrentConfigureLeavesARunningClassificationItsModel) {
    // 31 seconds make four chunks, which leaves work to do after the start line while the model is
    // being replaced.
    const std::string file = toneFile(audioDir, "tone31.wav", 31.0);
    StderrCapture capture;
    CoreMLClassifier classifier(testing::classifierOptions(1));
    classifier.configure(writeModelDir("def forward(self, x) -> str:\n    return 'old'"));
    const std::string newModel = writeModelDir("def forward(self, x) -> str:\n    return 'new'");
    ClassificationResult running;
    // The result is written by the worker and read here only after join, so it needs no lock.
    std::thread worker([&] { running = classifier.classify(file); });
    // The start line is written after the classification took its model.
    while (capture.text().find("classify start path=") == std::string::npos) {
        // Polls the captured output so that configure cannot run before the worker has picked up
        // the old model.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    classifier.configure(newModel);
    worker.join();
    // Every chunk must have used the model taken at the start, also those predicted after the
    // swap.
    EXPECT_EQ(running.label, "old");
    // A call that begins after configure returned gets the new model.
    EXPECT_EQ(classifier.classify(file).label, "new");
}

TEST_F(PipelineTest, ConcurrentClassificationsWhileModelsChange) {
    // Whole chunks: their mean is each model's probabilities exactly.
    const std::string file = toneFile(audioDir, "tone20.wav", 20.0);
    StderrCapture capture;
    CoreMLClassifier classifier(testing::classifierOptions(2));
    const std::string modelA =
        writeModelDir("def forward(self, x) -> Dict[str, float]:\n    return {'a': 0.9, 'b': 0.1}");
    const std::string modelB =
        writeModelDir("def forward(self, x) -> Dict[str, float]:\n    return {'a': 0.2, 'b': 0.8}");
    classifier.configure(modelA);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 2; ++i) {
                const ClassificationResult result = classifier.classify(file);
                // Exact comparison works because two equal chunk values average to themselves. If
                // one chunk came from each model, label a would get (0.9 + 0.2) / 2 = 0.55, which
                // matches neither model and counts as a failure.
                const bool fromA = result.label == "a" && result.confidence == 0.9;
                const bool fromB = result.label == "b" && result.confidence == 0.8;
                if (!fromA && !fromB) ++failures;
            }
        });
    }
    // Installs B, A and B while the workers classify; either model is a right answer, only a
    // mixture is wrong.
    for (int i = 0; i < 3; ++i) classifier.configure(i % 2 ? modelA : modelB);
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures, 0);
    // Four threads with two calls each must all reach their done line.
    EXPECT_EQ(linesStartingWith(capture.stop(), prefix + "classify done").size(), 8u);
}

// Everything a classification shows: its result, its per-chunk analysis, the
// observer's calls in order, its diagnostic lines (durations masked) and its progress.
struct Observed {
    FileAnalysis analysis;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    std::vector<std::pair<double, double>> progress;  // (decoded, expected) seconds
    // How many progress reports had arrived when the audio summary was delivered. For a file read
    // twice this index separates the first pass from the second.
    size_t progressBeforeAudioRead = 0;
    // The highest number of bytes charged to the audio budget during the run.
    int64_t peakBudgetBytes = 0;
};

// Runs one analysis with a classifier of its own, so the log and the budget peak belong to this
// file alone. The caller chooses through the limit whether the signal is held whole or read twice.
Observed observeAnalysis(const std::string& file, const std::string& model, int64_t heldSignalLimitBytes) {
    Observed observed;
    StderrCapture capture;
    // The budget is so large that it never makes the call wait; only the limit for held signals
    // differs between two runs that are compared.
    CoreMLClassifier classifier(testing::classifierOptions(1, int64_t{1} << 40, heldSignalLimitBytes));
    classifier.configure(model);
    AnalysisObserver observer;
    observer.details = true;
    // The callbacks refer to locals of this function, which is sound because the analysis finishes
    // before the function returns.
    observer.decoding = [&](double decodedSeconds, double expectedSeconds) {
        observed.progress.emplace_back(decodedSeconds, expectedSeconds);
    };
    observer.audioRead = [&](const AudioSummary& audio) {
        observed.progressBeforeAudioRead = observed.progress.size();
        // std::to_string writes six decimals, so smaller differences do not show here;
        // expectSameAnalysis compares the numbers themselves.
        observed.calls.push_back("read " + std::to_string(audio.chunkCount) + " " +
                                 std::to_string(audio.originalSeconds) + " " + std::to_string(audio.soundSeconds) +
                                 " " + std::to_string(audio.peakAmplitude));
    };
    observer.chunkDone = [&](const ChunkAnalysis& chunk, size_t chunkCount) {
        observed.calls.push_back("chunk " + std::to_string(chunk.index) + "/" + std::to_string(chunkCount));
    };
    observed.analysis = classifier.analyze(file, observer);
    // Timings differ from run to run, so they are masked before the lines of two runs are
    // compared.
    for (const std::string& line : capture.stop()) observed.lines.push_back(masked(line));
    observed.peakBudgetBytes = classifier.audioBudget().peakHeldBytes();
    return observed;
}

// Compares without any tolerance: reading in two passes has to give the same bits as holding the
// signal, not just a close answer.
void expectSameAnalysis(const FileAnalysis& twice, const FileAnalysis& held) {
    EXPECT_EQ(twice.result.label, held.result.label);
    EXPECT_EQ(twice.result.confidence, held.result.confidence);
    // The sizes are checked with ASSERT because the loops index both sides. A mismatch leaves only
    // this helper; the calling test goes on with its other checks.
    ASSERT_EQ(twice.result.topProbs.size(), held.result.topProbs.size());
    for (size_t i = 0; i < held.result.topProbs.size(); ++i) {
        EXPECT_EQ(twice.result.topProbs[i].label, held.result.topProbs[i].label);
        EXPECT_EQ(twice.result.topProbs[i].prob, held.result.topProbs[i].prob);
    }
    EXPECT_EQ(twice.result.warnings, held.result.warnings);
    EXPECT_EQ(twice.audio.originalSeconds, held.audio.originalSeconds);
    EXPECT_EQ(twice.audio.soundSeconds, held.audio.soundSeconds);
    EXPECT_EQ(twice.audio.peakAmplitude, held.audio.peakAmplitude);
    ASSERT_EQ(twice.chunks.size(), held.chunks.size());
    for (size_t i = 0; i < held.chunks.size(); ++i) {
        ASSERT_EQ(twice.chunks[i].spans.size(), held.chunks[i].spans.size()) << i;
        // Spans are compared one by one, since a chunk that crosses a removed silence covers more
        // than one stretch of the file.
        for (size_t k = 0; k < held.chunks[i].spans.size(); ++k) {
            EXPECT_EQ(twice.chunks[i].spans[k].startSeconds, held.chunks[i].spans[k].startSeconds) << i;
            EXPECT_EQ(twice.chunks[i].spans[k].endSeconds, held.chunks[i].spans[k].endSeconds) << i;
        }
        EXPECT_EQ(twice.chunks[i].probabilities, held.chunks[i].probabilities) << i;
    }
}

TEST_F(PipelineTest, FilesReadTwiceAnswerExactlyAsWhenHeld) {
    constexpr int rate = 16000;
    auto append = [](std::vector<float>& signal, const std::vector<float>& part) {
        signal.insert(signal.end(), part.begin(), part.end());
    };
    // 14.5 s of a low tone, a minute of silence, 25 s of a high tone: four chunks, one
    // spanning the removed minute.
    std::vector<float> twoParts = testing::sine(static_cast<int64_t>(14.5 * rate), 200.0, rate, 0.5f);
    append(twoParts, std::vector<float>(60 * rate, 0.0f));
    append(twoParts, testing::sine(25 * rate, 4000.0, rate, 0.5f));
    testing::writeWav(audioDir / "two-parts.wav", twoParts, 1, rate);
    const std::string twoPartsFile = (audioDir / "two-parts.wav").string();
    // Stereo at 44.1 kHz makes both passes resample and mix down, so the case also covers the
    // conversion state that has to be rebuilt for the second pass.
    testing::convertWithFfmpeg(twoPartsFile, audioDir / "two-parts.mp3", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k");
    testing::writeWav(audioDir / "empty.wav", {}, 1, rate);
    const std::string tone25 = toneFile(audioDir, "tone25.wav", 25.0);
    // The scores depend on the lower and the upper mel bands, split at index 64, and on the
    // spread, so samples landing in the wrong chunk would change the answer.
    const std::string model = writeModelDir(
        "def forward(self, x):\n"
        "    return torch.stack([x[0, :, :64].mean(), x[0, :, 64:].mean(), x.std(), -x.mean()])",
        {"low", "high", "spread", "quiet"});

    struct Case {
        const char* name;
        std::string file;
        int64_t heldSignalLimitBytes;
    };
    // The third case puts the limit at 25 * 16000 * 4 - 4 = 1599996 bytes, one float less than the
    // signal needs, and so tests the boundary itself. The 10-second file ends exactly on a chunk
    // border, and the empty one has no chunk.
    const Case cases[] = {
        {"silent gaps, every file read twice", twoPartsFile, 0},
        {"stereo 44.1 kHz MP3", (audioDir / "two-parts.mp3").string(), 0},
        {"a signal one sample above the limit", tone25, int64_t{25} * rate * 4 - 4},
        {"exactly one full chunk", toneFile(audioDir, "tone10.wav", 10.0), 0},
        {"no samples", (audioDir / "empty.wav").string(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Observed held = observeAnalysis(c.file, model, AudioReader::kNoHeldSignalLimit);
        const Observed twice = observeAnalysis(c.file, model, c.heldSignalLimitBytes);
        expectSameAnalysis(twice.analysis, held.analysis);
        // Equal call lists mean that the audio summary and the chunks are reported in the same
        // order, whichever way the file was read.
        EXPECT_EQ(twice.calls, held.calls);
        EXPECT_EQ(twice.lines, held.lines);

        // Progress runs over both passes: the first against twice the duration (whole
        // seconds from the container), the second (with the chunks) on to the end.
        const double seconds = held.analysis.audio.originalSeconds;
        // Carried from one report to the next; after the loop it holds the last position reached.
        double previous = 0;
        for (const auto& [decoded, expected] : twice.progress) {
            // Progress may stand still but never fall, not even where the second pass begins, so
            // its positions continue from the first.
            EXPECT_GE(decoded, previous);
            // The allowance of two seconds covers a container duration in whole seconds, counted
            // twice.
            EXPECT_NEAR(expected, 2 * seconds, 2.0);
            EXPECT_LE(decoded, expected + 0.1);
            previous = decoded;
        }
        // Before the summary only the first pass has run, so the position cannot be beyond one
        // length of the file.
        for (size_t i = 0; i < twice.progressBeforeAudioRead; ++i) EXPECT_LE(twice.progress[i].first, seconds + 0.1);
        // Leaves out the empty file, for which no progress is demanded.
        if (seconds >= 10) {
            EXPECT_GT(twice.progress.size(), twice.progressBeforeAudioRead);
            // A position past one and a half lengths can only come from the second pass: for a
            // 10-second file it has to go beyond 15.
            EXPECT_GT(previous, 1.5 * seconds);
        }
    }
}

TEST_F(PipelineTest, AFileReadTwiceIsChargedItsWorkingSetNotItsLength) {
    // 100 s of tone: 6.4 MB of 16 kHz signal when held.
    const std::string file = toneFile(audioDir, "tone100.wav", 100.0);
    const std::string model = writeModelDir("def forward(self, x):\n    return torch.tensor([0.25, 0.75])", {"a", "b"});
    // Each call builds its own classifier, so the two peaks cannot influence each other.
    const int64_t heldPeak = observeAnalysis(file, model, AudioReader::kNoHeldSignalLimit).peakBudgetBytes;
    const int64_t twicePeak = observeAnalysis(file, model, 0).peakBudgetBytes;
    // 100 * 16000 samples of four bytes are 6400000 bytes.
    const int64_t signalBytes = int64_t{100} * 16000 * 4;
    // A held file must be charged for its full signal and for the decoding overhead; a lower peak
    // would mean the budget is told too little.
    EXPECT_GE(heldPeak, signalBytes + AudioReader::kDecodingOverheadBytes);
    // The allowance of 3 MiB on top of the streamed estimate is less than half of the signal, so
    // charging the whole signal as well would fail here.
    EXPECT_LE(twicePeak, AudioReader::streamedReadBytes(100 * 16000) + (int64_t{3} << 20));
    // Requires a saving of more than 3200000 bytes, so the two ways of reading have to differ
    // clearly in what they charge.
    EXPECT_LT(twicePeak, heldPeak - signalBytes / 2);
}

}  // namespace
}  // namespace coreml
