#include "engine/CoreMLClassifier.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "audio/AudioReader.h"
#include "engine/AllocatorSettings.h"
#include "engine/MLMultiArray.h"
#include "engine/NumberText.h"
#include "features/MelSpectrogram.h"
#include "service/HelperError.h"
#include "service/Log.h"

namespace coreml {
namespace {

constexpr int64_t sampleRate = 16000;
constexpr int64_t chunkSeconds = 10;

// Holds one unit of a counting semaphore for a scope: every exit, normal or by
// exception, gives it back exactly once.
class SemaphoreUnit {
public:
    explicit SemaphoreUnit(std::counting_semaphore<>& semaphore) : semaphore_(semaphore) {
        semaphore_.acquire();
    }
    ~SemaphoreUnit() { release(); }
    SemaphoreUnit(const SemaphoreUnit&) = delete;
    SemaphoreUnit& operator=(const SemaphoreUnit&) = delete;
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

// Held by a classification besides the reader's peak: the zero-filled last chunk,
// the feature array and the model's input (the feature engine's work buffers are
// shared and bounded by melSemaphore instead).
constexpr int64_t chunkingOverheadBytes = int64_t{2} << 20;

// The path a file URL made from `path` names: relative paths are taken from the
// current directory, so the empty path is the current directory itself.
std::string urlPath(const std::string& path) { return path.empty() ? std::string(".") : path; }

// Any error of the existence test (permissions, a bad path) counts as "nothing there".
bool existsAt(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(urlPath(path), ec) && !ec;
}

}  // namespace

namespace {

int usableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

int CoreMLClassifier::defaultMelConcurrencyLimit() { return std::max(1, usableCpuCount() - 1); }

CoreMLClassifier::CoreMLClassifier(int melConcurrencyLimit, int64_t audioBudgetBytes)
    : melSemaphoreCount_(std::max(1, melConcurrencyLimit)),
      melSemaphore_(melSemaphoreCount_),
      decodeSemaphore_(usableCpuCount()),
      audioBudget_(audioBudgetBytes) {
    // The process's allocator is tuned for its classifications (engine/AllocatorSettings.h).
    applyAllocatorSettings();
    logError("mel concurrency limit=" + std::to_string(melSemaphoreCount_));
}

void CoreMLClassifier::configure(const std::string& modelPath) {
    if (!existsAt(modelPath)) {
        throw HelperError::modelMissing("InstrumentClassifier.mlmodelc not found: " + modelPath);
    }
    // Loading runs without the lock: classifications starting meanwhile keep
    // the previous model.
    std::shared_ptr<const MLModel> loaded = MLModel::load(urlPath(modelPath));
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
    if (!model) throw HelperError::modelMissing("CoreML model is not configured");
    return model;
}

ClassificationResult CoreMLClassifier::classify(const std::string& filePath) {
    return analyze(filePath).result;
}

FileAnalysis CoreMLClassifier::analyze(const std::string& filePath, const AnalysisObserver& observer) {
    const auto start = WallClock::now();
    const std::shared_ptr<const MLModel> model = currentModel();
    if (!existsAt(filePath)) throw HelperError::fileMissing("Audio file not found: " + filePath);
    logError("classify start path=" + filePath);

    // Declared before the signal so that it is given back after the signal is freed.
    AudioMemoryBudget::Reservation audioReservation =
        audioBudget_.reserve(AudioReader::estimateDecodedBytes(urlPath(filePath)) + chunkingOverheadBytes);
    const auto readStart = WallClock::now();
    // Decoding is bounded to one file per CPU: more at once only thrash the caches
    // and the memory allocator while the files admitted wait their turn anyway.
    SemaphoreUnit decodeUnit(decodeSemaphore_);
    const AudioReader::Mono16kAudio audio = AudioReader::readMono16kAudio(urlPath(filePath), observer.decoding);
    decodeUnit.release();
    const std::vector<float>& samples = audio.samples;
    audioReservation.resize(static_cast<int64_t>(samples.capacity() * sizeof(float)) + chunkingOverheadBytes);
    logError("audio read+convert done samples=" + std::to_string(samples.size()) +
             " duration=" + formatMs(elapsedMs(readStart)));

    const auto chunkingStart = WallClock::now();
    const AudioReader::ChunkList chunks(samples, sampleRate, chunkSeconds);
    const size_t chunkCount = chunks.size();
    logError("chunking done chunkCount=" + std::to_string(chunkCount) +
             " duration=" + formatMs(elapsedMs(chunkingStart)));
    logError("mel backend selected=objc-vdsp");

    FileAnalysis analysis;
    analysis.audio.originalSeconds = static_cast<double>(audio.originalSampleCount) / sampleRate;
    analysis.audio.soundSeconds = static_cast<double>(samples.size()) / sampleRate;
    for (float sample : samples) {
        analysis.audio.peakAmplitude = std::max(analysis.audio.peakAmplitude, std::fabs(sample));
    }
    analysis.audio.chunkCount = chunkCount;
    analysis.chunks.reserve(chunkCount);
    if (observer.audioRead) observer.audioRead(analysis.audio);

    std::vector<ProbabilityMap> chunkProbabilities;
    int64_t processedChunks = 0;
    double melWaitTotalMs = 0, melTotalMs = 0, predictionWaitTotalMs = 0, predictionTotalMs = 0,
           probabilitiesTotalMs = 0;

    for (size_t i = 0; i < chunkCount; ++i) {
        const auto chunkStart = WallClock::now();
        const auto waitStart = WallClock::now();
        std::shared_ptr<MLMultiArray> melArray;
        double melWaitMs = 0, melMs = 0;
        {
            SemaphoreUnit melUnit(melSemaphore_);
            melWaitMs = elapsedMs(waitStart);
            const auto melStart = WallClock::now();
            melArray = MelSpectrogram::makeMLMultiArray(chunks[i]);
            melMs = elapsedMs(melStart);
        }
        if (!melArray) throw HelperError::invalidRequest("Obj-C mel generation returned no MLMultiArray");
        PredictionResult prediction = predict(*melArray, *model);

        melWaitTotalMs += melWaitMs;
        melTotalMs += melMs;
        predictionWaitTotalMs += prediction.predictionWaitDurationMs;
        predictionTotalMs += prediction.predictionDurationMs;
        probabilitiesTotalMs += prediction.probabilityDurationMs;
        ChunkAnalysis chunk;
        chunk.index = i;
        const int64_t keptStart = static_cast<int64_t>(i) * sampleRate * chunkSeconds;
        const int64_t keptEnd = std::min(keptStart + sampleRate * chunkSeconds, static_cast<int64_t>(samples.size()));
        const AudioReader::SampleRange span = AudioReader::originalRange(audio.keptRanges, keptStart, keptEnd);
        chunk.startSeconds = static_cast<double>(span.startSample) / sampleRate;
        chunk.endSeconds = static_cast<double>(span.endSample) / sampleRate;
        chunk.probabilities = std::move(prediction.probabilities);
        if (!chunk.probabilities.empty()) chunkProbabilities.push_back(chunk.probabilities);
        ++processedChunks;
        logError("chunk " + std::to_string(i + 1) + "/" + std::to_string(chunkCount) +
                 " done melWait=" + formatMs(melWaitMs) + " mel=" + formatMs(melMs) +
                 " predictionWait=" + formatMs(prediction.predictionWaitDurationMs) +
                 " prediction=" + formatMs(prediction.predictionDurationMs) +
                 " probabilities=" + formatMs(prediction.probabilityDurationMs) +
                 " total=" + formatMs(elapsedMs(chunkStart)));
        melArray.reset();  // one tensor alive per call
        analysis.chunks.push_back(std::move(chunk));
        if (observer.chunkDone) observer.chunkDone(analysis.chunks.back(), chunkCount);
    }

    ClassificationResult& result = analysis.result;
    result.label = "Unknown";
    result.confidence = 0;
    if (chunkProbabilities.empty()) {
        logError("classify done label=Unknown predictedChunks=0 melWait=" + formatMs(melWaitTotalMs) +
                 " mel=" + formatMs(melTotalMs) + " predictionWait=" + formatMs(predictionWaitTotalMs) +
                 " prediction=" + formatMs(predictionTotalMs) +
                 " probabilities=" + formatMs(probabilitiesTotalMs) +
                 " total=" + formatMs(elapsedMs(start)));
        return analysis;
    }

    const auto aggregationStart = WallClock::now();
    const ProbabilityMap averaged = average(chunkProbabilities);
    std::vector<std::pair<std::string, double>> ranked(averaged.begin(), averaged.end());
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    result.topProbs.reserve(ranked.size());
    for (const auto& [label, prob] : ranked) result.topProbs.push_back({label, prob});
    if (!ranked.empty()) {
        result.label = ranked.front().first;
        result.confidence = ranked.front().second;
    }
    const double aggregationMs = elapsedMs(aggregationStart);

    logError("classify done label=" + result.label +
             " confidence=" + shortestDoubleText(result.confidence) +
             " predictedChunks=" + std::to_string(processedChunks) +
             " melWait=" + formatMs(melWaitTotalMs) + " mel=" + formatMs(melTotalMs) +
             " predictionWait=" + formatMs(predictionWaitTotalMs) +
             " prediction=" + formatMs(predictionTotalMs) +
             " probabilities=" + formatMs(probabilitiesTotalMs) + " average=" + formatMs(aggregationMs) +
             " total=" + formatMs(elapsedMs(start)));
    return analysis;
}

PredictionResult CoreMLClassifier::predict(const MLMultiArray& melArray, const MLModel& model) {
    PredictionResult result;
    const auto waitStart = WallClock::now();
    SemaphoreUnit predictionUnit(predictionSemaphore_);
    result.predictionWaitDurationMs = elapsedMs(waitStart);

    const auto predictionStart = WallClock::now();
    const ModelOutput output = model.predict(melArray);
    result.predictionDurationMs = elapsedMs(predictionStart);

    const auto probabilityStart = WallClock::now();
    result.probabilities = probabilitiesFromPrediction(output);
    result.probabilityDurationMs = elapsedMs(probabilityStart);
    return result;
}

ProbabilityMap CoreMLClassifier::probabilitiesFromPrediction(const ModelOutput& output) {
    ProbabilityMap probabilities;
    if (output.classLabelProbs) {
        std::vector<std::string> labels;
        std::vector<double> values;
        for (const auto& [key, value] : *output.classLabelProbs) {
            if (const auto* label = std::get_if<std::string>(&key)) {
                labels.push_back(*label);
                values.push_back(value);
            }
        }
        if (!looksLikeProbabilities(values)) values = softmax(values);
        // A repeated label keeps its first value, as a keyed dictionary would.
        for (size_t i = 0; i < labels.size(); ++i) probabilities.emplace(labels[i], values[i]);
        return probabilities;
    }
    if (output.classLabel) probabilities.emplace(*output.classLabel, 1.0);
    return probabilities;
}

bool CoreMLClassifier::looksLikeProbabilities(const std::vector<double>& values) {
    if (values.empty()) return false;
    double sum = 0;
    for (double v : values) {
        if (!(v >= 0 && v <= 1)) return false;  // NaN fails too
        sum += v;
    }
    return sum > 0.98 && sum < 1.02;
}

std::vector<double> CoreMLClassifier::softmax(const std::vector<double>& values) {
    double largest = 0;
    if (!values.empty()) {
        largest = values.front();
        for (double v : values) largest = std::max(largest, v);
    }
    std::vector<double> exps(values.size());
    double sum = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        exps[i] = std::exp(values[i] - largest);
        sum += exps[i];
    }
    if (!(sum > 0)) return std::vector<double>(values.size(), 0.0);
    for (double& e : exps) e /= sum;
    return exps;
}

ProbabilityMap CoreMLClassifier::average(const std::vector<ProbabilityMap>& maps) {
    ProbabilityMap totals;
    for (const ProbabilityMap& map : maps) {
        for (const auto& [label, value] : map) {
            if (std::isfinite(value)) totals[label] += value;
        }
    }
    for (auto& [label, total] : totals) total /= static_cast<double>(maps.size());
    return totals;
}

}  // namespace coreml
