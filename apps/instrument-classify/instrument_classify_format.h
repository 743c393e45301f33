// Output of instrument-classify: one FileOutcome per file, rendered as a JSON line,
// CSV rows, or rows of a plain-text table that can be printed one file at a time.
// A one-of-N model's rows name its best label; a multi-label model's
// (coreml::ModelKind) also name the families present, those whose probability reaches
// their threshold, in the table instead of the label, in JSON as "instruments" and in
// CSV as an instruments column. Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CoreMLClassifier.h"
#include "instrument_classify_model.h"

namespace instrument_classify {

// A best label below this probability is marked as low confidence ("low 30.1%").
inline constexpr double lowConfidenceThreshold = 0.35;

// Removed silence longer than this is a stretch of its own in a file's timeline;
// shorter pauses stay inside the sound around them.
inline constexpr double minSilenceSeconds = 1.0;
// Sound of a chunk shorter than this, cut off from the rest of the chunk's sound by a
// silence, is taken as part of the passage it touches.
inline constexpr double maxStraySeconds = 1.0;
// How a silent stretch is named in the table, JSON and CSV.
inline constexpr const char* silenceLabel = "silence";
// How the table says that a multi-label model found no family present.
inline constexpr const char* noInstrumentText = "no instrument recognised";

// The families a multi-label model finds present, most likely first.
using Instruments = std::vector<coreml::TopProbability>;

// The entries of `probabilities` whose probability is at least their label's
// threshold in `kind` (coreml::kDefaultPresenceThreshold for a label it has none for),
// most likely first; entries of equal probability keep their order.
Instruments presentInstruments(std::vector<coreml::TopProbability> probabilities, const coreml::ModelKind& kind);

// The families present in a file: those present in any of its chunks, each at its
// highest probability over the chunks, most likely first. The file's mean (its result's
// topProbs, used when no chunk has probabilities) would leave a family that plays in
// a part of a long file under its threshold; a family present in the mean is present
// in some chunk.
Instruments fileInstruments(const coreml::FileAnalysis& analysis, const coreml::ModelKind& kind);

// The families with their percentages, "drums 91.2%, bass 80.0%" (percentDecimals 1),
// or noInstrumentText when there are none.
std::string instrumentsText(const Instruments& instruments, int percentDecimals);

// The families' names joined by `separator` ("drums;bass"), "" when there are none.
std::string joinedNames(const Instruments& instruments, std::string_view separator);

// The families' names alone, "drums, bass", or noInstrumentText when there are none.
std::string instrumentNames(const Instruments& instruments);

// One stretch of a file's timeline, in the file's own time: sound that one chunk holds,
// with the chunk's best label, or a removed silence.
struct Segment {
    double startSeconds = 0;
    double endSeconds = 0;
    std::string label;  // "Unknown" when the model gave no probabilities; silenceLabel for silence
    double confidence = 0;
    bool silence = false;
    std::optional<Instruments> instruments = std::nullopt;  // a multi-label model's sound: the families present
};

// What classifying one file gave: a result, or an error code and message.
struct FileOutcome {
    std::string file;  // the path as listed for the user
    bool ok = false;
    coreml::ClassificationResult result;     // when ok
    double durationMs = 0;                   // time spent classifying, when ok
    std::optional<double> audioSeconds;      // when ok and analysed: the decoded audio's own length
    std::vector<Segment> segments;           // when ok and analysed: the timeline, in time order
    bool noSound = false;                    // when ok: nothing audible remained (coreml::kNoSoundPeakAmplitude)
    std::optional<Instruments> instruments;  // when ok with sound and the model multi-label: the families present
    std::string error;                       // when !ok: "file-missing", ..., "helper-error"
    std::string message;                     // when !ok: the error's message
};

// The outcome of a file that failed with `error` (before classifying, or in it): a
// coreml::HelperError's code, "helper-error" for any other exception, with its message
// (coreml::reportError).
FileOutcome failureOutcome(const std::string& file, std::exception_ptr error);

// Runs `analyze` on `file`: when it returns, an ok outcome with its result,
// audioSeconds, segments (segmentsOf) and noSound, for a multi-label `kind` with sound
// its instruments (fileInstruments), and the time it took on a steady clock; when it
// throws, failureOutcome.
FileOutcome analyzeOutcome(const std::string& file,
                           const std::function<coreml::FileAnalysis(const std::string&)>& analyze,
                           const coreml::ModelKind& kind = {});

// The file's timeline: each chunk's sound where it lay in the file, labelled with the
// chunk's highest-probability label (the first in label order on a tie); pauses of at
// most minSilenceSeconds inside one chunk's sound are bridged, and a stray piece of a
// chunk (maxStraySeconds) joins the neighbouring passage it touches; every longer
// stretch without sound (before the first, between, after the last, up to the audio's
// length) is a silence segment. A segment ends at its last sound. For a multi-label
// `kind`, each sound segment also holds the families its chunk finds present.
std::vector<Segment> segmentsOf(const coreml::FileAnalysis& analysis, const coreml::ModelKind& kind = {});

// Consecutive segments with the same label (and both silence or both sound) joined:
// first start, last end, the mean of their confidences. Segments with instruments
// join when they name the same set of families instead (the run keeps its first
// label): each family's probability is then the mean of the run's, most likely first.
std::vector<Segment> mergeSegments(const std::vector<Segment>& segments);

// True for a sound segment whose confidence is below lowConfidenceThreshold.
bool isLowConfidence(const Segment& segment);

// True when `outcome` is ok, has sound, and its best label is below lowConfidenceThreshold.
bool isLowConfidence(const FileOutcome& outcome);

// The failure in words for people: "file not found" for a missing file, otherwise the
// message as it is.
std::string plainMessage(const FileOutcome& outcome);

// Seconds as "m:ss", or "h:mm:ss" from one hour on (coreml::clockText).
std::string formatClock(double seconds);

// One compact JSON object without the line feed, keys in this order:
// file, ok, label, confidence, topProbs [{label, prob}], instruments [{label, prob}]
// (when the outcome has them), durationMs, audioSeconds (when known), warnings, then "notes" (["no-sound"] or
// ["low-confidence"]) only when there is one, then "segments" when withSegments: [{start, end, label, confidence,
// instruments (when the segment has them), notes (["low-confidence"], only then)}] per segment (unmerged, seconds), a
// silence as {start, end, label: "silence"} — or file, ok, error, message; then "model"
// ({folder, hash}) when given. A file without sound has no label, confidence or
// topProbs, and no segments. `topLimit` cuts topProbs to its first N entries. A file
// name that is not valid UTF-8 is {"bytes": BASE64} (instrument_classify_names.h);
// other bytes that are not valid UTF-8 (in messages) become U+FFFD.
std::string formatJsonLine(const FileOutcome& outcome, std::optional<int> topLimit = std::nullopt,
                           bool withSegments = false, const std::optional<ModelIdentity>& model = std::nullopt);

// The "model" object of formatJsonLine alone, {"folder": ..., "hash": ...}, without LF.
std::string formatModelJson(const ModelIdentity& model);

// How every line of formatJsonLine begins.
inline constexpr std::string_view jsonLineStart = "{\"file\":";

// RFC 4180 CSV, lines ending in CRLF. Per file: file,label,confidence,note,error,
// message,audio_seconds; with segments, one row per segment:
// file,start,end,label,confidence,note,error,message,audio_seconds (a failed file gets
// one row with its error: the code of --json's "error", and plainMessage()). Confidences are probabilities with four
// decimals, times seconds with three; notes are "no sound in file" and "low confidence" (a segment's from its own
// confidence); a silence segment has no confidence; a file without sound gets one row
// with neither label nor confidence. With instrumentsColumn (a multi-label model) an
// instruments column follows confidence: the families present, most likely first,
// separated by ';' ("drums;bass;guitar"), empty when none is present or there is no
// sound, for a failed file and for a silence.
std::string formatCsvHeader(bool withSegments, bool instrumentsColumn = false);
std::string formatCsvRows(const FileOutcome& outcome, bool withSegments, bool instrumentsColumn = false);

// A field quoted when it holds a comma, quote, CR or LF (quotes doubled).
std::string csvField(const std::string& text);

// Column widths of a table printed row by row.
struct TableLayout {
    size_t fileColumns = 4;             // FILE column; longer names are shortened, keeping their end
    size_t labelColumns = 5;            // LABEL column, and each label in NEXT
    int labelsShown = 3;                // the winner and labelsShown - 1 NEXT labels
    bool segments = false;              // a timeline under each row
    bool instruments = false;           // INSTRUMENTS instead of LABEL, CONFIDENCE and NEXT (multi-label)
    std::optional<size_t> lineColumns;  // longer lines (an error's text) are cut to this
};

// Widths for these file names and labels (displayWidth, control characters as '?').
// With `terminalColumns`, every line is kept shorter than the terminal: NEXT labels are
// dropped, the last first, while the names would not fit whole; then the FILE column
// is narrowed (to 4 columns at the least) and an error's text is cut. With
// `instruments`, the FILE column leaves room for one family, and a longer list of
// families is cut like an error's text.
TableLayout tableLayout(const std::vector<std::string>& files, const std::vector<std::string>& labels, int labelsShown,
                        std::optional<size_t> terminalColumns = std::nullopt, bool segments = false,
                        bool instruments = false);

// The header line and one file's row (with its timeline lines when layout.segments),
// each line ending in LF. Columns: FILE, LABEL, CONFIDENCE (percent, "low " below the
// threshold), NEXT (the following labels with their percentages). A failed file
// shows "error: <plainMessage>", a file without sound "no sound in file", after
// its name. Control characters in names and messages are shown as '?'. The
// timeline lines are indented by two spaces, merged: "0:00–0:40  drums     91%",
// " low" after a low one, "0:40–1:20  silence" for a silence.
// With layout.instruments the columns are FILE, INSTRUMENTS: the families present with
// their percentages, most likely first ("drums 91.2%, bass 80.0%"), or
// noInstrumentText; timeline lines read "0:00–0:40  drums 91%, bass 80%".
std::string formatTableHeader(const TableLayout& layout);
std::string formatTableRow(const FileOutcome& outcome, const TableLayout& layout);

// A probability as a percentage with one decimal: 0.9123 -> "91.2%".
std::string formatPercent(double probability);

}  // namespace instrument_classify
