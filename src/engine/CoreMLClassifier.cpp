#include "engine/CoreMLClassifier.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "audio/AudioChunker.h"
#include "audio/FrontEnd.h"
#include "audio/OriginalPositions.h"
#include "base/CpuInfo.h"
#include "base/HelperError.h"
#include "base/HostTexts.h"
#include "base/Log.h"
#include "base/MLMultiArray.h"
#include "base/NumberText.h"
#include "base/Probabilities.h"
#include "features/FeatureRecipe.h"

namespace coreml {
namespace {

using recipe::kChunkSamples;
using recipe::kSampleRate;

// Holds one unit of a counting semaphore for a scope: every exit, normal or by
// exception, gives it back exactly once.
class SemaphoreUnit {
public:
    explicit SemaphoreUnit(std::counting_semaphore<>& semaphore) : semaphore_(semaphore) { semaphore_.acquire(); }
    ~SemaphoreUnit() { release(); }
    SemaphoreUnit(const SemaphoreUnit&) = delete;
    SemaphoreUnit& operator=(const SemaphoreUnit&) = delete;
    void acquire() {
        if (!held_) {
            semaphore_.acquire();
            held_ = true;
        }
    }
    void release() noexcept {
        if (held_) {
            held_ = false;
            semaphore_.release();
        }
    }

private:
    std::counting_semaphore<>& semaphore_;
    bool held_ = true;
};

// The path a file URL made from `path` names: relative paths are taken from the
// current directory, so the empty path is the current directory itself.
std::string urlPath(const std::string& path) { return path.empty() ? std::string(".") : path; }

// Whether anything is at `path`; a folder that cannot be searched on the way is not
// "nothing there" but a failure to read.
bool existsAt(const std::string& path) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(urlPath(path), ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw std::runtime_error("cannot read model folder " + path + ": " + ec.message());
    }
    return exists;
}

// A model folder that is there but cannot be listed would otherwise look empty.
void requireReadableFolder(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(urlPath(path), ec)) return;
    const std::filesystem::directory_iterator listing(urlPath(path), ec);
    if (ec) throw std::runtime_error("cannot read model folder " + path + ": " + ec.message());
}

bool hasNoSound(const AudioReader::Mono16kAudio& audio) {
    return audio.keptSampleCount < kMinSoundSamples || audio.peakAmplitude < kNoSoundPeakAmplitude;
}

AudioSummary summarise(const AudioReader::Mono16kAudio& audio, size_t chunkCount) {
    AudioSummary summary;
    summary.originalSeconds = static_cast<double>(audio.originalSampleCount) / kSampleRate;
    summary.soundSeconds = static_cast<double>(audio.keptSampleCount) / kSampleRate;
    summary.peakAmplitude = audio.peakAmplitude;
    summary.noSound = hasNoSound(audio);
    summary.chunkCount = chunkCount;
    return summary;
}

// "audio ends at m:ss of m:ss" when the decoded signal falls short of what the
// container declares by more than kShortfallMinSeconds and kShortfallMinShare.
std::optional<std::string> shortfallWarning(const AudioReader::Mono16kAudio& audio) {
    const auto declared = static_cast<double>(audio.declaredSampleCount) / kSampleRate;
    const auto decoded = static_cast<double>(audio.originalSampleCount) / kSampleRate;
    const double missing = declared - decoded;
    if (missing <= kShortfallMinSeconds || missing <= kShortfallMinShare * declared) return std::nullopt;
    return "audio ends at " + clockText(decoded) + " of " + clockText(declared);
}

// How much of a whole chunk's sound chunk `index` holds: 1, or less for the last one.
// A file of one chunk weighs it 1 whatever its length, so that its answer is the
// chunk's own to the last bit.
double chunkWeight(size_t index, int64_t keptSampleCount) {
    const int64_t start = static_cast<int64_t>(index) * kChunkSamples;
    const int64_t samples = std::clamp<int64_t>(keptSampleCount - start, 1, kChunkSamples);
    const int64_t whole = std::clamp<int64_t>(keptSampleCount, 1, kChunkSamples);
    return static_cast<double>(samples) / static_cast<double>(whole);
}

// Where chunk `index`'s samples lay in the decoded audio before silence removal, in
// seconds; chunks are placed in order, so the kept ranges are walked once per file.
void placeChunk(AudioReader::OriginalPositions& positions, ChunkAnalysis& chunk) {
    const int64_t keptStart = static_cast<int64_t>(chunk.index) * kChunkSamples;
    const std::vector<AudioReader::SampleRange> pieces = positions.pieces(keptStart, keptStart + kChunkSamples);
    chunk.spans.reserve(pieces.size());
    for (const AudioReader::SampleRange& piece : pieces) {
        chunk.spans.push_back(
            {static_cast<double>(piece.startSample) / kSampleRate, static_cast<double>(piece.endSample) / kSampleRate});
    }
}

// The averaged probabilities ranked, highest first (ties keep label order), and the
// winner as the result's label and confidence.
void rank(const ProbabilityMap& averaged, ClassificationResult& result) {
    std::vector<std::pair<std::string, double>> ranked(averaged.begin(), averaged.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    result.topProbs.reserve(ranked.size());
    for (const auto& [label, prob] : ranked) result.topProbs.push_back({label, prob});
    if (!ranked.empty()) {
        result.label = ranked.front().first;
        result.confidence = ranked.front().second;
    }
}

}  // namespace

// Time spent in each stage of a chunk's features and prediction, in milliseconds.
struct CoreMLClassifier::StageTimes {
    double melWait = 0;
    double mel = 0;
    double predictionWait = 0;
    double prediction = 0;
    double probabilities = 0;

    StageTimes& operator+=(const StageTimes& other) {
        melWait += other.melWait;
        mel += other.mel;
        predictionWait += other.predictionWait;
        prediction += other.prediction;
        probabilities += other.probabilities;
        return *this;
    }

    // The stages as the "chunk" and "classify done" lines show them.
    std::string text() const {
        return "melWait=" + formatMs(melWait) + " mel=" + formatMs(mel) +
               " predictionWait=" + formatMs(predictionWait) + " prediction=" + formatMs(prediction) +
               " probabilities=" + formatMs(probabilities);
    }
};

// A decoded file and the audio budget it holds; the reservation is declared first so
// that it is given back only after the signal is freed.
struct CoreMLClassifier::DecodedFile {
    AudioMemoryBudget::Reservation reservation;
    FrontEnd::ChunkedFile file;
};

// What the chunks of a file added up to.
struct CoreMLClassifier::ChunkTally {
    ProbabilityAverage averaged;
    StageTimes times;
    size_t predicted = 0;  // chunks put to the model, those it gave no scores for included
};

ClassifierOptions ClassifierOptions::fromSettings(const RuntimeSettings& settings) {
    ClassifierOptions options;
    options.melConcurrency = settings.melConcurrency;
    options.decodingConcurrency = settings.decodingConcurrency;
    options.audioBudgetBytes = settings.audioBudgetBytes;
    options.heldSignalBytes = settings.heldSignalBytes;
    options.runtime = RuntimeOptions::fromSettings(settings);
    return options;
}

CoreMLClassifier::CoreMLClassifier(const ClassifierOptions& options)
    : melSemaphoreCount_(std::max(1, options.melConcurrency)),
      melSemaphore_(melSemaphoreCount_),
      decodeSemaphore_(std::max(1, options.decodingConcurrency)),
      audioBudget_(options.audioBudgetBytes),
      heldSignalLimitBytes_(std::max<int64_t>(0, options.heldSignalBytes)),
      runtimeOptions_(options.runtime) {
    logError("mel concurrency limit=" + std::to_string(melSemaphoreCount_));
}

void CoreMLClassifier::configure(const std::string& modelPath) {
    if (!existsAt(modelPath)) throw HelperError::modelMissing(std::string(host::kModelNotFoundText) + modelPath);
    requireReadableFolder(modelPath);
    // Loading runs without the lock: classifications starting meanwhile keep
    // the previous model.
    std::shared_ptr<const MLModel> loaded = MLModel::load(urlPath(modelPath), runtimeOptions_);
    std::shared_ptr<const MLModel> previous;
    {
        std::lock_guard<std::mutex> lock(modelLock_);
        previous = std::move(model_);
        model_ = std::move(loaded);
        modelPath_ = modelPath;
    }
    // `previous` (if no classification holds it) is destroyed here, outside the lock.
    logError("loaded CoreML model: " + modelPath);
}

std::shared_ptr<const MLModel> CoreMLClassifier::currentModel() const {
    std::shared_ptr<const MLModel> model;
    {
        std::lock_guard<std::mutex> lock(modelLock_);
        model = model_;
    }
    if (!model) throw HelperError::modelMissing(std::string(host::kModelNotConfiguredText));
    return model;
}

ClassificationResult CoreMLClassifier::classify(const std::string& filePath) { return analyze(filePath).result; }

AudioReader::FoundAudioFile CoreMLClassifier::checkAudioFile(const std::string& filePath) {
    std::optional<AudioReader::FoundAudioFile> found = AudioReader::findAudioFile(urlPath(filePath));
    if (!found) throw HelperError::fileMissing(std::string(host::kAudioNotFoundText) + filePath);
    return std::move(*found);
}

FileAnalysis CoreMLClassifier::analyze(const std::string& filePath, const AnalysisObserver& observer) {
    const auto start = WallClock::now();
    const std::shared_ptr<const MLModel> model = currentModel();
    const AudioReader::FoundAudioFile found = checkAudioFile(filePath);
    logError("classify start path=" + filePath);

    DecodedFile decoded = decode(found, observer);
    FileAnalysis analysis;
    analysis.audio = summariseChunks(decoded.file);
    if (observer.audioRead) observer.audioRead(analysis.audio);
    const ChunkTally tally = predictChunks(decoded, *model, observer, analysis);
    conclude(decoded.file.audio(), tally, start, analysis.result);
    return analysis;
}

CoreMLClassifier::DecodedFile CoreMLClassifier::decode(const AudioReader::FoundAudioFile& found,
                                                       const AnalysisObserver& observer) {
    const auto readStart = WallClock::now();
    // The file is opened once: the open tells what its decoding will hold, and the
    // budget admits it on that before any sample is decoded. A file read twice is
    // charged its working set, which does not grow with its length.
    DecodedFile decoded{{}, FrontEnd::ChunkedFile(found, heldSignalLimitBytes_)};
    decoded.reservation = audioBudget_.reserve(decoded.file.estimatedBytes());
    AudioReader::DecodeProgress progress;
    if (observer.decoding) {
        const double passes = decoded.file.expectsTwoPasses() ? 2.0 : 1.0;
        progress = [&observer, passes](double decodedSeconds, double expectedSeconds) {
            observer.decoding(decodedSeconds, passes * expectedSeconds);
        };
    }
    {
        SemaphoreUnit decodeUnit(decodeSemaphore_);
        decoded.file.read(progress, true);
    }
    decoded.reservation.resize(decoded.file.heldBytes());
    logError("audio read+convert done samples=" + std::to_string(decoded.file.audio().keptSampleCount) +
             " duration=" + formatMs(elapsedMs(readStart)));
    return decoded;
}

AudioSummary CoreMLClassifier::summariseChunks(const FrontEnd::ChunkedFile& file) {
    const auto chunkingStart = WallClock::now();
    const AudioReader::Mono16kAudio& audio = file.audio();
    const bool noSound = hasNoSound(audio);
    const size_t chunkCount = noSound ? 0 : file.chunkCount();
    logError("chunking done chunkCount=" + std::to_string(chunkCount) +
             " duration=" + formatMs(elapsedMs(chunkingStart)));
    logError(host::kMelBackendLine);
    return summarise(audio, chunkCount);
}

CoreMLClassifier::ChunkTally CoreMLClassifier::predictChunks(DecodedFile& decoded, const MLModel& model,
                                                             const AnalysisObserver& observer, FileAnalysis& analysis) {
    ChunkTally tally;
    if (analysis.audio.noSound) return tally;
    const size_t chunkCount = analysis.audio.chunkCount;
    const int64_t keptSampleCount = decoded.file.audio().keptSampleCount;
    if (observer.details) analysis.chunks.reserve(chunkCount);
    AudioReader::OriginalPositions positions(decoded.file.audio().keptRanges);
    forEachChunk(decoded, observer, [&](const FrontEnd::Chunk& samples) {
        ChunkAnalysis chunk = analyzeChunk(samples, chunkCount, model, tally.times);
        ++tally.predicted;
        if (!chunk.probabilities.empty()) {
            tally.averaged.add(chunk.probabilities, chunkWeight(chunk.index, keptSampleCount));
        }
        if (observer.details) {
            placeChunk(positions, chunk);
            analysis.chunks.push_back(std::move(chunk));
            if (observer.chunkDone) observer.chunkDone(analysis.chunks.back(), chunkCount);
        } else if (observer.chunkDone) {
            observer.chunkDone(chunk, chunkCount);
        }
    });
    return tally;
}

void CoreMLClassifier::forEachChunk(DecodedFile& decoded, const AnalysisObserver& observer,
                                    const FrontEnd::ChunkSink& sink) {
    FrontEnd::ChunkedFile& file = decoded.file;
    // A held signal is cut where it lies, without decoding.
    if (!file.chunksDecode()) {
        file.forEachChunk({}, sink);
        return;
    }
    // The chunks of a file read twice come with its second pass, which is bounded as
    // decoding is; features and prediction run outside that bound, as for a held signal.
    const double firstPassSeconds = static_cast<double>(file.audio().originalSampleCount) / kSampleRate;
    AudioReader::DecodeProgress progress;
    if (observer.decoding) {
        progress = [&observer, firstPassSeconds](double decodedSeconds, double) {
            observer.decoding(firstPassSeconds + decodedSeconds, 2 * firstPassSeconds);
        };
    }
    SemaphoreUnit decodeUnit(decodeSemaphore_);
    file.forEachChunk(progress, [&](const FrontEnd::Chunk& chunk) {
        decodeUnit.release();
        sink(chunk);
        decodeUnit.acquire();
    });
}

ChunkAnalysis CoreMLClassifier::analyzeChunk(const FrontEnd::Chunk& samples, size_t chunkCount, const MLModel& model,
                                             StageTimes& times) {
    const auto chunkStart = WallClock::now();
    StageTimes chunkTimes;
    std::shared_ptr<MLMultiArray> melArray;
    {
        const auto waitStart = WallClock::now();
        SemaphoreUnit melUnit(melSemaphore_);
        chunkTimes.melWait = elapsedMs(waitStart);
        const auto melStart = WallClock::now();
        // A file's last chunk is filled up with zeros here, one at a time for the whole
        // process, rather than held padded by every file waiting for its turn.
        melArray = FrontEnd::chunkFeatures(samples.samples);
        chunkTimes.mel = elapsedMs(melStart);
    }
    PredictionResult prediction = predict(*melArray, model);
    melArray.reset();  // one tensor alive per call
    chunkTimes.predictionWait = prediction.predictionWaitDurationMs;
    chunkTimes.prediction = prediction.predictionDurationMs;
    chunkTimes.probabilities = prediction.probabilityDurationMs;
    times += chunkTimes;
    logError("chunk " + std::to_string(samples.index + 1) + "/" + std::to_string(chunkCount) + " done " +
             chunkTimes.text() + " total=" + formatMs(elapsedMs(chunkStart)));

    ChunkAnalysis chunk;
    chunk.index = samples.index;
    chunk.probabilities = std::move(prediction.probabilities);
    return chunk;
}

void CoreMLClassifier::conclude(const AudioReader::Mono16kAudio& audio, const ChunkTally& tally,
                                WallClock::time_point start, ClassificationResult& result) {
    result.label = "Unknown";
    result.confidence = 0;
    if (hasNoSound(audio)) result.warnings.emplace_back(kNoSoundWarning);
    if (std::optional<std::string> warning = shortfallWarning(audio)) result.warnings.push_back(std::move(*warning));
    if (tally.averaged.count() == 0) {
        logError(std::string(host::kNothingPredictedLine) + " " + tally.times.text() +
                 " total=" + formatMs(elapsedMs(start)));
        return;
    }
    const auto aggregationStart = WallClock::now();
    rank(tally.averaged.mean(), result);
    const double aggregationMs = elapsedMs(aggregationStart);
    // predictedChunks= counts the chunks put to the model, those it gave no scores for
    // included: the host reads the line so.
    logError("classify done label=" + result.label + " confidence=" + shortestDoubleText(result.confidence) +
             " predictedChunks=" + std::to_string(tally.predicted) + " " + tally.times.text() +
             " average=" + formatMs(aggregationMs) + " total=" + formatMs(elapsedMs(start)));
}

PredictionResult CoreMLClassifier::predict(const MLMultiArray& melArray, const MLModel& model) {
    // The runtime says how long this prediction waited for its turn (a cheap model's
    // predictions run side by side, one per CPU; others one at a time in the process).
    PredictionResult result;
    const auto predictionStart = WallClock::now();
    const ModelOutput output = model.predict(melArray);
    result.predictionWaitDurationMs = output.queuedMs;
    result.predictionDurationMs = std::max(0.0, elapsedMs(predictionStart) - output.queuedMs);

    const auto probabilityStart = WallClock::now();
    result.probabilities = probabilitiesFromPrediction(output, model.kind());
    result.probabilityDurationMs = elapsedMs(probabilityStart);
    return result;
}

ProbabilityMap CoreMLClassifier::probabilitiesFromPrediction(const ModelOutput& output, const ModelKind& kind) {
    ProbabilityMap probabilities;
    if (output.classLabelProbs) {
        std::vector<const std::string*> labels;  // the output's own strings: copied once, into the map
        std::vector<double> values;
        for (const auto& [key, value] : *output.classLabelProbs) {
            if (const auto* label = std::get_if<std::string>(&key)) {
                labels.push_back(label);
                values.push_back(value);
            }
        }
        if (!kind.multiLabel) {
            values = probabilitiesOfScores(std::move(values));
        } else if (!kind.scoresAreProbabilities) {
            values = sigmoid(std::move(values));
        }
        // A repeated label keeps its first value, as a keyed dictionary would.
        for (size_t i = 0; i < labels.size(); ++i) probabilities.emplace(*labels[i], values[i]);
        return probabilities;
    }
    if (output.classLabel) probabilities.emplace(*output.classLabel, 1.0);
    return probabilities;
}

void ProbabilityAverage::add(const ProbabilityMap& probabilities, double weight) {
    for (const auto& [label, value] : probabilities) {
        if (std::isfinite(value)) totals_[label] += value * weight;
    }
    weights_ += weight;
    ++count_;
}

ProbabilityMap ProbabilityAverage::mean() const {
    ProbabilityMap means = totals_;
    for (auto& [label, total] : means) total /= weights_;
    return means;
}

}  // namespace coreml
