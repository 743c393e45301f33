/*
 * Turns model scores into probabilities: one-of-N lists are tested for already being a
 * distribution and go through softmax only if they fail, while sigmoid treats each score on its
 * own.
 */
#include "base/Probabilities.h"

#include <algorithm>
#include <cmath>

namespace coreml {

bool looksLikeProbabilities(const std::vector<double>& values) {
    if (values.empty()) return false;
    double sum = 0;
    for (double v : values) {
        if (!(v >= 0 && v <= 1)) return false;  // NaN fails too
        sum += v;
    }
    // The band absorbs rounded scores: three of 0.33 sum to 0.99 and pass.
    return sum > 0.98 && sum < 1.02;
}

std::vector<double> softmax(const std::vector<double>& values) {
    double largest = 0;
    if (!values.empty()) {
        largest = values.front();
        for (double v : values) largest = std::max(largest, v);
    }
    std::vector<double> exps(values.size());
    double sum = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        // Exponents are at most 0 here: {1000, 999} gives 1 and about 0.368, then 0.731 and 0.269.
        exps[i] = std::exp(values[i] - largest);
        sum += exps[i];
    }
    // Negated so that a NaN sum also lands here.
    if (!(sum > 0)) return std::vector<double>(values.size(), 0.0);
    for (double& e : exps) e /= sum;
    return exps;
}

std::vector<double> sigmoid(std::vector<double> values) {
    for (double& v : values) {
        if (v >= 0) {
            v = 1 / (1 + std::exp(-v));
        } else {
            const double e = std::exp(v);  // also for NaN, which stays NaN
            v = e / (1 + e);
        }
    }
    return values;
}

std::vector<double> probabilitiesOfScores(std::vector<double> values) {
    // {0.2, 0.3} sums to 0.5, so it becomes about {0.475, 0.525}.
    if (looksLikeProbabilities(values)) return values;
    return softmax(values);
}

}  // namespace coreml
