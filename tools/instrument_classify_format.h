// Output of instrument-classify: one FileOutcome per file, rendered as a JSON
// line or as rows of a plain-text table. Pure functions; callable from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/CoreMLClassifier.h"

namespace instrument_classify {

// What classifying one file gave: a result, or an error code and message.
struct FileOutcome {
    std::string file;                    // the path as listed for the user
    bool ok = false;
    coreml::ClassificationResult result;  // when ok
    double durationMs = 0;               // time spent in classify(), when ok
    std::string error;                   // when !ok: "file-missing", ..., "helper-error"
    std::string message;                 // when !ok: the error's message
};

// Runs `classify` and turns a coreml::HelperError into its code, any other
// exception into "helper-error", each with its message.
// Elapsed time is measured around the call on a steady clock.
FileOutcome classifyOutcome(
    const std::string& file,
    const std::function<coreml::ClassificationResult(const std::string&)>& classify);

// One compact JSON object without the line feed, keys in this order:
// file, ok, label, confidence, topProbs [{label, prob}], durationMs, warnings — or
// file, ok, error, message. `topLimit` cuts topProbs to its first N entries.
// Bytes that are not valid UTF-8 (file names may hold any) become U+FFFD.
std::string formatJsonLine(const FileOutcome& outcome, std::optional<int> topLimit = std::nullopt);

// The whole table with a header line, each line ending in LF. Columns: FILE,
// LABEL, CONFIDENCE (percent), NEXT (the following `labelsShown` - 1 labels with
// their percentages). A failed file shows "error: <message>" after its name.
// Control characters in names and messages are shown as '?', so a row stays one line.
std::string formatTable(const std::vector<FileOutcome>& outcomes, int labelsShown);

// A probability as a percentage with one decimal: 0.9123 -> "91.2%".
std::string formatPercent(double probability);

}  // namespace instrument_classify
