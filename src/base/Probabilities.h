// How a model's score list becomes probabilities. One-of-N scores that already look
// like a distribution are used as they are, others are read as logits of a softmax;
// a multi-label model's logits are each read through a sigmoid.
#pragma once

#include <vector>

namespace coreml {

// True when every value lies in [0, 1] (a NaN fails) and their sum, added left to
// right, lies strictly between 0.98 and 1.02. An empty list gives false.
bool looksLikeProbabilities(const std::vector<double>& values);

// exp(v - max) / sum, computed from the largest value so that large scores do not
// overflow; a list of zeros when the sum is 0 or NaN (a NaN or +inf score, or every
// score -inf). An empty list gives an empty list.
std::vector<double> softmax(const std::vector<double>& values);

// 1 / (1 + exp(-v)) for each value, computed so that no exponential overflows: -inf
// gives 0, +inf 1, NaN NaN.
std::vector<double> sigmoid(std::vector<double> values);

// The probabilities a score list stands for: the list itself when it looks like
// probabilities, else its softmax.
std::vector<double> probabilitiesOfScores(std::vector<double> values);

}  // namespace coreml
