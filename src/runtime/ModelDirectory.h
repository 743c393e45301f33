// What a model directory says besides model.pt: the labels of its outputs and the
// model's kind (runtime/ModelRuntime.h ModelKind).
//
// Labels come from labels.txt (line i names output i; CR of CRLF files dropped,
// trailing blank lines ignored) or, without labels.txt, from config.json's "id2label"
// object ({"0": "cello", "1": "flute", ...}, keys numbered 0..n-1 in any order).
// Labels key the probability map, so each must be unique.
//
// The kind comes from config.json (read whenever it is there, labels.txt or not), in
// the Hugging Face convention:
//   "problem_type": "multi_label_classification"   multi-label
//   "problem_type": "single_label_classification"  one-of-N, as is a config without it
// and, for a multi-label model only, an optional "threshold" (numbers from 0 to 1; a
// label is present when its probability is at least its threshold):
//   "threshold": 0.4                               every label
//   "threshold": [0.4, 0.6, 0.5]                   one per label, in label order
//   "threshold": {"drums": 0.4, "synth": 0.6}      by label; labels not named keep
//                                                  kDefaultPresenceThreshold (0.5)
// Without "threshold" every label has kDefaultPresenceThreshold.
// Refused, each as "cannot load model: <config.json path>: <reason>":
//   another problem_type, or one that is no text:
//     problem_type must be "single_label_classification" or "multi_label_classification"
//   a threshold without the multi-label problem_type:
//     threshold needs "problem_type": "multi_label_classification"
//   a threshold that is no number, list or object (true, "0.5", null):
//     threshold must be a number, a list of numbers in label order or an object of numbers by label
//   a number outside [0, 1] or no number, at the top or in a list or object:
//     threshold must be from 0 to 1        threshold of "drums" must be a number from 0 to 1
//   a list of another length:  threshold lists 2 values for 3 labels
//   an object naming no label: threshold names "drms", which is no label
// A multi-label model's forward must be declared to return a score tensor: other
// declared outputs are refused with "a multi-label model must return a score tensor".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/ModelRuntime.h"

namespace torch::jit {
struct Module;
}  // namespace torch::jit

namespace coreml {

struct ModelDescription {
    std::vector<std::string> labels;  // in output order; empty when the directory names none
    ModelKind kind;                   // scoresAreProbabilities is left to describeScores
};

// Reads the directory `directory` (named `directoryPath` in messages). Throws
// ModelRuntimeError "cannot load model: ..." naming the file and what is wrong.
ModelDescription readModelDirectory(const std::filesystem::path& directory, const std::string& directoryPath);

// For a multi-label `kind`: refuses a forward not declared to return a tensor, and sets
// kind.scoresAreProbabilities from forward's graph. Nothing for a one-of-N kind.
// Throws ModelRuntimeError with the reason alone.
void describeScores(const torch::jit::Module& module, ModelKind& kind);

}  // namespace coreml
