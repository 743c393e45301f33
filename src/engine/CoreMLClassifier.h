// CoreMLClassifier: the one classifier of the process. Holds the current model
// (shared: a classification keeps the model it started with), the lock that guards
// it, melSemaphore (bounds feature builds running at once) and the audio memory
// budget: a classification waits, in arrival order and before it decodes, until its
// estimated audio fits beside that of the classifications already running. A file whose
// decoded 16 kHz signal would pass the held-signal limit is read twice instead of held
// (AudioReader::AudioFile): the first pass finds the silence, the second feeds the
// kept audio straight into chunks, features and predictions, so its memory does not
// grow with its length; the answer is the same. Reading, chunks and features are the
// front end's (audio/FrontEnd.h), the same the training extractor runs. One model prediction at a time is the
// model runtime's own rule (runtime/ModelRuntime.h).
//
//   const ClassifierOptions options = ClassifierOptions::fromSettings(RuntimeSettings::current());
//   startModelRuntime(options.runtime);  // once, from main, before any load
//   CoreMLClassifier classifier(options);
//   classifier.configure("models/instrument-family");           // the reading thread
//   ClassificationResult result = classifier.classify(filePath);  // any worker, side by side
//
// configure() runs on the reading thread, classify() on worker threads, several at
// a time; the object needs no outside locking.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "audio/AudioFileCheck.h"
#include "audio/FrontEnd.h"
#include "base/Log.h"
#include "base/RuntimeSettings.h"
#include "engine/AudioMemoryBudget.h"
#include "features/FeatureRecipe.h"
#include "runtime/ModelRuntime.h"

namespace coreml {

class MLMultiArray;

struct TopProbability {
    std::string label;
    double prob = 0;
};

struct ClassificationResult {
    std::string label;
    double confidence = 0;
    std::vector<TopProbability> topProbs;
    std::vector<std::string> warnings;
};

// Label -> probability. Ordered by label so that averaging is deterministic.
using ProbabilityMap = std::map<std::string, double>;

// The weighted mean of probability maps added one at a time, in order: per label, the
// sum of its finite values times their map's weight over the sum of the weights (a
// label missing from a map counts as 0). With every weight 1 it is the plain mean.
class ProbabilityAverage {
public:
    // `weight` > 0: how much of a whole chunk's sound the map was heard from.
    void add(const ProbabilityMap& probabilities, double weight = 1.0);
    size_t count() const noexcept { return count_; }
    ProbabilityMap mean() const;  // empty when nothing was added

private:
    ProbabilityMap totals_;
    double weights_ = 0;
    size_t count_ = 0;
};

// Kept audio that never rises above this level (-60 dBFS), or is shorter than one
// feature window (25 ms: no spectrum to hear), is no sound: the file is answered
// "Unknown", 0, no topProbs, with kNoSoundWarning, and no chunk is predicted (a
// model's guess on digital silence is not an instrument).
inline constexpr float kNoSoundPeakAmplitude = 0.001f;
inline constexpr int64_t kMinSoundSamples = recipe::kWindowSamples;
inline constexpr std::string_view kNoSoundWarning = "no sound in file";
// A file that decodes to less than its container declares by more than both of these
// is classified with the warning "audio ends at m:ss of m:ss" (cut off, or data a
// demuxer dropped without an error): the answer covers only what was there.
inline constexpr double kShortfallMinSeconds = 1.0;
inline constexpr double kShortfallMinShare = 0.02;

struct PredictionResult {
    ProbabilityMap probabilities;
    double predictionWaitDurationMs = 0;
    double predictionDurationMs = 0;
    double probabilityDurationMs = 0;
};

// A stretch of the decoded file, in seconds from its start.
struct TimeSpan {
    double startSeconds = 0;
    double endSeconds = 0;
};

// One 10-second chunk of a file and what the model said about it.
struct ChunkAnalysis {
    size_t index = 0;  // 0-based, in time order
    // Where the chunk's samples lay in the file before silence removal: one span per
    // kept stretch they came from, in order, so a removed silence between two of them
    // is covered by none. The zero fill of the last chunk adds nothing; an empty file
    // gives no span.
    std::vector<TimeSpan> spans;
    ProbabilityMap probabilities;  // empty when the model gave none for this chunk
};

// The decoded file, known before any chunk is predicted.
struct AudioSummary {
    double originalSeconds = 0;  // decoded length (16 kHz) before silence removal
    double soundSeconds = 0;     // what silence removal kept
    float peakAmplitude = 0;     // largest |sample| kept (full scale = 1)
    bool noSound = false;        // nothing above kNoSoundPeakAmplitude was kept
    size_t chunkCount = 0;       // chunks to predict (at least 1; 0 without sound)
};

// Whole-file result (what classify returns) with the chunks it was averaged from.
struct FileAnalysis {
    ClassificationResult result;
    AudioSummary audio;
    std::vector<ChunkAnalysis> chunks;  // with details: in time order, one per chunk
};

// What analyze() reports besides the result. Callbacks run on the calling thread; an
// exception thrown by one ends the analysis and propagates.
struct AnalysisObserver {
    // Also keep each chunk, placed in the file's time, in FileAnalysis::chunks;
    // without it (classify) chunkDone's chunk carries its index and probabilities only.
    bool details = false;
    // While decoding: seconds decoded so far and the container's duration (0: unknown).
    // A file read twice counts both passes: the first reports against twice the
    // duration, the second (which runs with the chunks) goes on from there.
    std::function<void(double decodedSeconds, double expectedSeconds)> decoding;
    std::function<void(const AudioSummary&)> audioRead;                      // once, after decoding
    std::function<void(const ChunkAnalysis&, size_t chunkCount)> chunkDone;  // after each chunk
};

// How a classifier bounds its work, handed to its constructor (the way kaldi-native-fbank
// hands FbankOptions to its extractor): the process passes its RuntimeSettings
// (fromSettings), a test what it needs.
struct ClassifierOptions {
    int melConcurrency = 1;       // feature builds at once (at least 1)
    int decodingConcurrency = 1;  // files decoding at once (at least 1)
    // Decoded audio of the classifications in flight, in bytes.
    int64_t audioBudgetBytes = RuntimeSettings::kMaxAudioBudgetBytes;
    // The longest decoded signal one classification holds whole (0: every file is read twice).
    int64_t heldSignalBytes = RuntimeSettings::kDefaultHeldSignalBytes;
    // What each model configure() loads is prepared and run with (MLModel::load).
    RuntimeOptions runtime;

    // melConcurrency, decodingConcurrency, audioBudgetBytes and heldSignalBytes of
    // `settings`, and its runtime part (RuntimeOptions::fromSettings).
    static ClassifierOptions fromSettings(const RuntimeSettings& settings);
};

class CoreMLClassifier {
public:
    // Logs "mel concurrency limit=<n>", n = max(1, options.melConcurrency).
    explicit CoreMLClassifier(const ClassifierOptions& options);

    // Loads the model directory with the options' runtime part and makes it current.
    // Throws HelperError (modelMissing) when nothing exists at the path,
    // std::runtime_error "cannot read model folder DIR: Permission denied" when it
    // cannot be read, ModelRuntimeError when loading fails; the previous model stays
    // in use on failure.
    void configure(const std::string& modelPath);

    // The current model; throws HelperError::modelMissing when none.
    std::shared_ptr<const MLModel> currentModel() const;

    // The whole pipeline for one file (decode, chunk, features, predict, average),
    // keeping each chunk's result. Same errors and diagnostic lines as classify.
    FileAnalysis analyze(const std::string& filePath, const AnalysisObserver& observer = {});

    // analyze()'s whole-file result. Each chunk's map counts by its share of real
    // samples (a full chunk 1, the zero-filled last one its length / 10 s). Warnings:
    // kNoSoundWarning, "audio ends at m:ss of m:ss" (kShortfallMinSeconds).
    ClassificationResult classify(const std::string& filePath);

    // The file test classify makes before decoding, the only look at the path a
    // classification takes: HelperError::fileMissing "Audio file not found: PATH" when
    // nothing is there, std::runtime_error "cannot read audio file: Permission denied"
    // or "not a regular file (...)" (AudioReader::findAudioFile). Gives what it found.
    static AudioReader::FoundAudioFile checkAudioFile(const std::string& filePath);

    // One prediction with its three timings: the wait for the runtime's forward
    // thread, the forward, the conversion to probabilities.
    PredictionResult predict(const MLMultiArray& melArray, const MLModel& model);

    // The probabilities of a prediction's text-keyed scores as `kind` reads them: a
    // one-of-N model's as one distribution (base/Probabilities.h probabilitiesOfScores),
    // a multi-label model's each on its own (as they are, or the sigmoid of logits); a
    // label alone is certain.
    static ProbabilityMap probabilitiesFromPrediction(const ModelOutput& output, const ModelKind& kind);

    int melSemaphoreCount() const noexcept { return melSemaphoreCount_; }
    const AudioMemoryBudget& audioBudget() const noexcept { return audioBudget_; }

private:
    struct StageTimes;
    struct DecodedFile;
    struct ChunkTally;

    // analyze() runs these in order.
    // Decodes under the audio budget and the decoding semaphore: the whole read, or the
    // first pass of a file read twice.
    DecodedFile decode(const AudioReader::FoundAudioFile& file, const AnalysisObserver& observer);
    // The decoded file's summary; logs the "chunking done" and mel backend lines.
    static AudioSummary summariseChunks(const FrontEnd::ChunkedFile& file);
    // Every chunk of a file with sound, in order: its features and prediction, its
    // weight in the average, its place in the file's time (details) and chunkDone.
    ChunkTally predictChunks(DecodedFile& file, const MLModel& model, const AnalysisObserver& observer,
                             FileAnalysis& analysis);
    // The warnings, and the averaged probabilities ranked into the result; logs the
    // closing line.
    static void conclude(const AudioReader::Mono16kAudio& audio, const ChunkTally& tally, WallClock::time_point start,
                         ClassificationResult& result);

    // The chunks of the file to `sink`; for a file read twice its second pass runs under
    // the decoding semaphore, each chunk's own work outside it.
    void forEachChunk(DecodedFile& file, const AnalysisObserver& observer, const FrontEnd::ChunkSink& sink);
    // Features and prediction of one chunk, its times added to `times`; logs its "chunk" line.
    ChunkAnalysis analyzeChunk(const FrontEnd::Chunk& samples, size_t chunkCount, const MLModel& model,
                               StageTimes& times);

    std::shared_ptr<const MLModel> model_;
    std::optional<std::string> modelPath_;
    mutable std::mutex modelLock_;
    int melSemaphoreCount_;
    std::counting_semaphore<> melSemaphore_;
    std::counting_semaphore<> decodeSemaphore_;  // one decoding file per usable CPU
    AudioMemoryBudget audioBudget_;
    int64_t heldSignalLimitBytes_;
    RuntimeOptions runtimeOptions_;
};

}  // namespace coreml
