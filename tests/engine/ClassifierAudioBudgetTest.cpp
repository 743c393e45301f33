// The classifier under an audio memory budget: many classifications at once give
// the answers of an unbounded run, the audio held at once stays within the budget
// (or one oversize file holds it alone), and every byte is given back, also when a
// file fails to decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioReader.h"
#include "engine/CoreMLClassifier.h"
#include "support/AudioFiles.h"
#include "support/EngineStderr.h"
#include "support/TestClassifier.h"
#include "support/TestModels.h"

namespace coreml {
namespace {

using testing::StderrCapture;
using testing::TempDir;

// Scores that follow the features, so files of different tones get different answers.
const char* const inputDependentModel =
    "def forward(self, x):\n"
    "    m = x.mean()\n"
    "    s = x.std()\n"
    "    return torch.stack([m, s, m * s, -m])";

// One test file to synthesise. Rates, lengths and channel counts differ between the entries, so
// the files need different amounts of audio memory.
struct ToneFile {
    const char* name;
    double seconds;
    int rate;
    int channels;
    double frequencyHz;
};

std::string writeTone(const TempDir& dir, const ToneFile& tone) {
    const auto frames = static_cast<int64_t>(tone.seconds * tone.rate);
    const std::vector<float> mono = testing::sine(frames, tone.frequencyHz, tone.rate, 0.5f);
    std::vector<float> interleaved;
    // Repeats each mono sample once per channel. Both channels of a stereo file are therefore
    // identical, and mixing them down cannot cancel the tone.
    for (float sample : mono) interleaved.insert(interleaved.end(), static_cast<size_t>(tone.channels), sample);
    const auto path = dir / tone.name;
    testing::writeWav(path, interleaved, tone.channels, tone.rate, testing::WavEncoding::pcm16);
    return path.string();
}

// Compares the floating-point values exactly on purpose: waiting for the budget or reading in two
// passes must not change a single bit of the answer. The order of the ranking and of the warnings
// counts too.
bool sameResult(const ClassificationResult& a, const ClassificationResult& b) {
    if (a.label != b.label || a.confidence != b.confidence || a.topProbs.size() != b.topProbs.size()) return false;
    for (size_t i = 0; i < a.topProbs.size(); ++i) {
        if (a.topProbs[i].label != b.topProbs[i].label || a.topProbs[i].prob != b.topProbs[i].prob) return false;
    }
    return a.warnings == b.warnings;
}

TEST(ClassifierAudioBudgetConcurrency, ManyClassificationsGiveTheUnboundedAnswersWithinTheBudget) {
    const ToneFile tones[] = {
        {"a.wav", 35.0, 44100, 2, 330.0},
        {"b.wav", 12.0, 16000, 1, 880.0},
        {"c.wav", 21.0, 48000, 1, 1500.0},
        {"d.wav", 3.0, 22050, 2, 200.0},
    };
    TempDir dir;
    std::vector<std::string> files;
    for (const ToneFile& tone : tones) files.push_back(writeTone(dir, tone));
    const std::string model = testing::writeModelDir(inputDependentModel, {"w", "x", "y", "z"});

    StderrCapture capture;
    // A budget of 2^40 bytes is far beyond what these four files need, and they are classified one
    // after another, so these answers serve as the reference.
    CoreMLClassifier unbounded(testing::classifierOptions(1, int64_t{1} << 40));
    unbounded.configure(model);
    std::vector<ClassificationResult> expected;
    for (const std::string& file : files) expected.push_back(unbounded.classify(file));

    struct Case {
        const char* what;
        int64_t budgetBytes;
        // Passed on as the limit for holding a signal whole; with 0 every file is read twice.
        int64_t heldSignalLimitBytes;
    };
    const Case cases[] = {
        {"every file larger than the budget runs alone", int64_t{1} << 20, AudioReader::kNoHeldSignalLimit},
        {"room for one or two files", int64_t{14} << 20, AudioReader::kNoHeldSignalLimit},
        {"room for all", int64_t{1} << 30, AudioReader::kNoHeldSignalLimit},
        {"every file read twice, room for two", int64_t{14} << 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoreMLClassifier classifier(testing::classifierOptions(1, c.budgetBytes, c.heldSignalLimitBytes));
        classifier.configure(model);
        constexpr int threads = 8;
        constexpr int perThread = 3;
        std::mutex mutex;
        std::vector<std::string> mismatches;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    // Staggers the files: thread 0 takes 0, 1, 2 and thread 3 takes 3, 0, 1. Over
                    // 8 threads with 3 calls each, every one of the four files is classified six
                    // times, with different files overlapping.
                    const size_t index = static_cast<size_t>(t + i) % files.size();
                    const ClassificationResult result = classifier.classify(files[index]);
                    if (!sameResult(result, expected[index])) {
                        // Guards only the list of mismatches; the files and the expected results
                        // are just read while the workers run.
                        const std::lock_guard<std::mutex> guard(mutex);
                        mismatches.push_back(files[index] + " gave " + result.label);
                    }
                }
            });
        }
        // The workers hold references to locals of this loop body, so all must be joined before
        // those are read or destroyed. The budget's counters are final only from here on.
        for (std::thread& worker : workers) worker.join();
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // vector.
        EXPECT_TRUE(mismatches.empty()) << mismatches.front();
        const AudioMemoryBudget& budget = classifier.audioBudget();
        // With no classification left, any byte still held or any waiter still queued would be a
        // leak.
        EXPECT_EQ(budget.heldBytes(), 0);
        EXPECT_EQ(budget.waitingCount(), 0u);
        // Shows that the files were really charged; without it a budget that counts nothing would
        // pass the other checks.
        EXPECT_GT(budget.peakHeldBytes(), 0);
        // From 14 MiB up, the peak must respect the budget. The 1 MiB case goes to the other
        // branch, because there each file exceeds the budget and is let in alone.
        if (c.budgetBytes >= (int64_t{14} << 20)) {
            EXPECT_LE(budget.peakHeldBytes(), c.budgetBytes);
        } else {
            // One at a time: the peak is one file's estimate, well below two of them.
            EXPECT_LT(budget.peakHeldBytes(), int64_t{12} << 20);
        }
    }
    capture.stop();
}

TEST(ClassifierAudioBudgetConcurrency, FailedDecodesGiveTheirBytesBack) {
    TempDir dir;
    // Five thousand identical letters under an .mp3 name contain no MPEG frame header, so the file
    // exists but cannot be decoded.
    testing::writeTextFile(dir / "broken.mp3", std::string(5000, 'z'));
    const std::string model = testing::writeModelDir(inputDependentModel, {"w", "x", "y", "z"});
    StderrCapture capture;
    CoreMLClassifier classifier(testing::classifierOptions(1, int64_t{1} << 20));
    classifier.configure(model);
    std::vector<std::thread> workers;
    // One counter per thread: each worker writes only its own element, so no lock is needed, and
    // the totals are read after the joins.
    int failures[4] = {};
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                try {
                    classifier.classify((dir / "broken.mp3").string());
                } catch (const std::exception&) {
                    // The exception has to be caught inside the thread, since one that leaves a
                    // thread function ends the whole process.
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    capture.stop();
    // Three calls per thread must give three failures, which also proves that a failed file does
    // not keep later calls from running.
    for (int count : failures) EXPECT_EQ(count, 3);
    EXPECT_EQ(classifier.audioBudget().heldBytes(), 0);
    EXPECT_EQ(classifier.audioBudget().waitingCount(), 0u);
}

}  // namespace
}  // namespace coreml
