// Output of instrument-classify: one FileOutcome per file, rendered as a JSON line,
// CSV rows, or rows of a plain-text table that can be printed one file at a time.
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/CoreMLClassifier.h"

namespace instrument_classify {

// A best label below this probability is marked as low confidence ("low 30.1%").
inline constexpr double lowConfidenceThreshold = 0.35;
// A file whose kept sound never rises above this level (-60 dBFS), or keeps none,
// is reported as holding no sound.
inline constexpr float noSoundPeakAmplitude = 0.001f;

// One chunk of a file: where it lay in the original file and its best label.
struct Segment {
    double startSeconds = 0;
    double endSeconds = 0;
    std::string label;  // "Unknown" when the model gave no probabilities
    double confidence = 0;
};

// What classifying one file gave: a result, or an error code and message.
struct FileOutcome {
    std::string file;  // the path as listed for the user
    bool ok = false;
    coreml::ClassificationResult result;  // when ok
    double durationMs = 0;                // time spent classifying, when ok
    std::vector<Segment> segments;        // when ok and analysed: one per chunk, in time order
    bool noSound = false;                 // when ok: nothing audible remained after silence removal
    std::string error;                    // when !ok: "file-missing", ..., "helper-error"
    std::string message;                  // when !ok: the error's message
};

// Runs `classify` and turns a coreml::HelperError into its code, any other
// exception into "helper-error", each with its message.
// Elapsed time is measured around the call on a steady clock.
FileOutcome classifyOutcome(const std::string& file,
                            const std::function<coreml::ClassificationResult(const std::string&)>& classify);

// The same for a per-chunk analysis: also fills segments and noSound.
FileOutcome analyzeOutcome(const std::string& file,
                           const std::function<coreml::FileAnalysis(const std::string&)>& analyze);

// Each chunk with its highest-probability label (the first in label order on a tie).
std::vector<Segment> segmentsOf(const coreml::FileAnalysis& analysis);

// Consecutive segments with the same label joined: first start, last end, the mean
// of their confidences.
std::vector<Segment> mergeSegments(const std::vector<Segment>& segments);

// True when `outcome` is ok, has sound, and its best label is below lowConfidenceThreshold.
bool isLowConfidence(const FileOutcome& outcome);

// The failure in words for people: "file not found" for a missing file, otherwise the
// message as it is.
std::string plainMessage(const FileOutcome& outcome);

// Seconds as "m:ss", or "h:mm:ss" from one hour on, rounded to the nearest second.
std::string formatClock(double seconds);

// One compact JSON object without the line feed, keys in this order:
// file, ok, label, confidence, topProbs [{label, prob}], durationMs, warnings,
// then "notes" (["no-sound"] or ["low-confidence"]) only when there is one, then
// "segments" [{start, end, label, confidence}] (unmerged, seconds) when withSegments —
// or file, ok, error, message. `topLimit` cuts topProbs to its first N entries.
// Bytes that are not valid UTF-8 (file names may hold any) become U+FFFD.
std::string formatJsonLine(const FileOutcome& outcome, std::optional<int> topLimit = std::nullopt,
                           bool withSegments = false);

// RFC 4180 CSV, lines ending in CRLF. Per file: file,label,confidence,note,error;
// with segments, one row per segment: file,start,end,label,confidence,note,error
// (a failed file gets one row with its error). Confidences are probabilities with
// four decimals, times seconds with three; notes are "no sound in file" and
// "low confidence"; errors are plainMessage().
std::string formatCsvHeader(bool withSegments);
std::string formatCsvRows(const FileOutcome& outcome, bool withSegments);

// A field quoted when it holds a comma, quote, CR or LF (quotes doubled).
std::string csvField(const std::string& text);

// Column widths of a table printed row by row.
struct TableLayout {
    size_t fileColumns = 4;   // FILE column; longer names are shortened in the middle
    size_t labelColumns = 5;  // LABEL column, and each label in NEXT
    int labelsShown = 3;      // the winner and labelsShown - 1 NEXT labels
    bool segments = false;    // a timeline under each row
};

// Widths for these file names and labels (displayWidth, control characters as '?').
// With `terminalColumns`, the FILE column is narrowed (to 12 columns at the least) so
// that a full row is shorter than the terminal.
TableLayout tableLayout(const std::vector<std::string>& files, const std::vector<std::string>& labels, int labelsShown,
                        std::optional<size_t> terminalColumns = std::nullopt, bool segments = false);

// The header line and one file's row (with its timeline lines when layout.segments),
// each line ending in LF. Columns: FILE, LABEL, CONFIDENCE (percent, "low " below the
// threshold), NEXT (the following labels with their percentages). A failed file
// shows "error: <plainMessage>", a file without sound "no sound in file", after
// its name. Control characters in names and messages are shown as '?'. The
// timeline lines are indented by two spaces: "0:00–0:40  drums     91%", merged.
std::string formatTableHeader(const TableLayout& layout);
std::string formatTableRow(const FileOutcome& outcome, const TableLayout& layout);

// The whole table at once: the layout of all outcomes' names and labels, no width limit.
std::string formatTable(const std::vector<FileOutcome>& outcomes, int labelsShown);

// A probability as a percentage with one decimal: 0.9123 -> "91.2%".
std::string formatPercent(double probability);

}  // namespace instrument_classify
