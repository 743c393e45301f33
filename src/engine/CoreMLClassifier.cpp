// CoreMLClassifier (placeholder until the pipeline lands).
#include "engine/CoreMLClassifier.h"

#include <stdexcept>

namespace coreml {

int CoreMLClassifier::defaultMelConcurrencyLimit() { return 1; }
CoreMLClassifier::CoreMLClassifier(int melConcurrencyLimit)
    : melSemaphoreCount_(melConcurrencyLimit < 1 ? 1 : melConcurrencyLimit),
      melSemaphore_(melSemaphoreCount_) {}
void CoreMLClassifier::configure(const std::string&) { throw std::logic_error("not implemented"); }
std::shared_ptr<const MLModel> CoreMLClassifier::currentModel() const {
    throw std::logic_error("not implemented");
}
ClassificationResult CoreMLClassifier::classify(const std::string&) {
    throw std::logic_error("not implemented");
}
PredictionResult CoreMLClassifier::predict(const MLMultiArray&, const MLModel&) {
    throw std::logic_error("not implemented");
}
ProbabilityMap CoreMLClassifier::probabilitiesFromPrediction(const ModelOutput&) { return {}; }
bool CoreMLClassifier::looksLikeProbabilities(const std::vector<double>&) { return false; }
std::vector<double> CoreMLClassifier::softmax(const std::vector<double>& values) { return values; }
ProbabilityMap CoreMLClassifier::average(const std::vector<ProbabilityMap>&) { return {}; }

}  // namespace coreml
