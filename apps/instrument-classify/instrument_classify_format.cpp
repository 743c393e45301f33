/*
 * Turns the analysis of one audio file into a FileOutcome and renders that outcome as a JSON line,
 * CSV rows or table text. analyzeOutcome runs the caller's analysis, times it and derives the
 * timeline and instruments; an exception becomes a failed outcome, so the formatters take
 * successes and failures alike. For the table, tableLayout must run first with the names and
 * labels to come, and its result goes to the header and to each row so that the columns line up.
 * JSON and CSV write the timeline segment by segment, while the table first joins like neighbours
 * through mergeSegments.
 */
#include "instrument_classify_format.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/ErrorReport.h"
#include "base/JsonWriter.h"
#include "base/NumberText.h"
#include "base/Utf8.h"
#include "instrument_classify_names.h"
#include "instrument_classify_width.h"

namespace instrument_classify {
namespace {

// restOfRow in tableLayout counts this gap as a literal 2, so a change of its width has to be made
// there too.
constexpr const char* columnGap = "  ";
constexpr size_t confidenceWidth = 10;  // "CONFIDENCE"; fits "low 100.0%"
constexpr size_t percentWidth = 6;      // "100.0%"
constexpr size_t minFileColumns = 4;    // "FILE"
constexpr std::string_view noSoundNote = coreml::kNoSoundWarning;
// The wording for CSV; the JSON notes spell it "low-confidence" on their own.
constexpr const char* lowConfidenceNote = "low confidence";

// The lines' text: "/" as it is, numbers fixed from 1e-4 to below 1e15, and a NaN or
// infinity (a model's output can hold one) as null, so that the file keeps its line.
constexpr coreml::JsonStyle jsonLineStyle{
    .escapeSlash = false, .numbers = coreml::JsonStyle::NumberLayout::fixedInRange, .nonFiniteAsNull = true};

// For a line of spaces only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
// line is erased.
void trimTrailingSpaces(std::string& line) { line.erase(line.find_last_not_of(' ') + 1); }

// snprintf stops at the buffer's end, so a text longer than 63 characters is cut, not written past
// it.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Runs `produce` and turns its exceptions into the outcome's code and message.
template <typename Produce>
FileOutcome outcomeOf(const std::string& file, Produce&& produce) {
    FileOutcome outcome;
    outcome.file = file;
    try {
        // The measured time covers the whole of `produce`, so in analyzeOutcome it includes
        // building the timeline and the instruments.
        const auto start = std::chrono::steady_clock::now();
        produce(outcome);
        outcome.durationMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Set only once `produce` has returned, so an outcome marked ok has all its fields filled
        // in.
        outcome.ok = true;
    } catch (...) {
        // A new outcome is built here, which drops whatever `produce` had stored before it threw.
        // current_exception has to be called inside the handler, while the exception is still
        // being handled.
        return failureOutcome(file, std::current_exception());
    }
    return outcome;
}

// A failure has no note, because the error and message columns already tell it.
std::string note(const FileOutcome& outcome) {
    if (!outcome.ok) return "";
    if (outcome.noSound) return std::string(noSoundNote);
    return isLowConfidence(outcome) ? lowConfidenceNote : "";
}

// The dash is not ASCII, so widths of this text are to be measured with displayWidth, not by its
// byte count.
std::string timeSpan(const Segment& segment) {
    return formatClock(segment.startSeconds) + "\u2013" + formatClock(segment.endSeconds);
}

// `spanColumns` is the widest time span among the lines under the same row, which makes their
// labels start in one column.
std::string timelineLine(const Segment& segment, size_t spanColumns, const TableLayout& layout) {
    std::string line = "  " + padded(timeSpan(segment), spanColumns) + columnGap;
    if (segment.silence) {
        line += silenceLabel;
    } else if (segment.instruments) {
        line += instrumentsText(*segment.instruments, 0);
    } else {
        // Rounded before printing because "%.0f" commonly rounds an exact half to the even number:
        // 0.125 gives 12.5, shown here as 13% where printf alone would give 12%. Four columns hold
        // "100%".
        line += padded(printable(segment.label), layout.labelColumns) + " " +
                padded(fixed(std::round(segment.confidence * 100.0), 0) + "%", 4, true);
        if (isLowConfidence(segment)) line += " low";
    }
    trimTrailingSpaces(line);
    return line + "\n";
}

// "drums;bass;guitar", as one CSV field.
std::string instrumentsField(const std::optional<Instruments>& instruments) {
    return csvField(joinedNames(instruments.value_or(Instruments{}), ";"));
}

// The text after a CSV row's label: its confidence (none for a silence or a file
// without sound), its instruments (when `instruments` is given), note, error code and
// message, and the audio's length.
std::string csvEnding(const FileOutcome& outcome, const std::string& confidence,
                      const std::optional<std::string>& instruments, const std::string& noteText) {
    // An unknown length leaves its field empty; the comma before it is still written, so the
    // column count stays the same.
    const std::string audioSeconds = outcome.audioSeconds ? fixed(*outcome.audioSeconds, 3) : "";
    // For a success the lone comma stands for two empty fields, error and message. A confident
    // file of 201.5 seconds without an instruments column thus ends in "0.9123,,,,201.500".
    const std::string error = outcome.ok ? "," : csvField(outcome.error) + "," + csvField(plainMessage(outcome));
    return confidence + "," + (instruments ? *instruments + "," : "") + csvField(noteText) + "," + error + "," +
           audioSeconds + "\r\n";
}

// The same families, whatever their order.
bool sameFamilies(const Instruments& a, const Instruments& b) {
    // With equal sizes, finding each label of `a` in `b` proves the sets equal, provided no label
    // is repeated within a list.
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&](const coreml::TopProbability& family) {
        return std::any_of(b.begin(), b.end(),
                           [&](const coreml::TopProbability& other) { return other.label == family.label; });
    });
}

// Whether mergeSegments joins `next` to the run that ends in `last`.
bool sameRun(const Segment& last, const Segment& next) {
    // Both must have instruments or both lack them; the next line dereferences the two optionals
    // on the strength of this check.
    if (last.silence != next.silence || last.instruments.has_value() != next.instruments.has_value()) return false;
    if (last.instruments) return sameFamilies(*last.instruments, *next.instruments);
    return last.label == next.label;
}

// Entries of equal probability keep their order.
void sortMostLikelyFirst(std::vector<coreml::TopProbability>& entries) {
    // The comparison must stay a strict `>`: with `>=`, equal entries would each come before the
    // other, which the sort does not allow.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.prob > b.prob; });
}

// The chunk's highest-probability label and its probability; "Unknown", 0 without any.
std::pair<std::string, double> bestOf(const coreml::ProbabilityMap& probabilities) {
    std::pair<std::string, double> best{"Unknown", 0};
    // Lets the first entry replace "Unknown" even when its probability is 0. After that only a
    // strictly higher value wins, so the earlier label is kept on a tie.
    bool first = true;
    for (const auto& [label, probability] : probabilities) {
        if (first || probability > best.second) {
            best = {label, probability};
            first = false;
        }
    }
    return best;
}

// Writes at the writer's current position: as the value after a "model" key in formatJsonLine, or
// as the whole text in formatModelJson.
void writeModel(coreml::JsonWriter& out, const ModelIdentity& model) {
    out.beginObject().key("folder").string(model.folder).key("hash").string(model.hash).endObject();
}

}  // namespace

// `ok` keeps its default of false, which is what makes the formatters read `error` and `message`
// instead of the result.
FileOutcome failureOutcome(const std::string& file, std::exception_ptr error) {
    coreml::ErrorReport report = coreml::reportError(std::move(error));
    FileOutcome outcome;
    outcome.file = file;
    outcome.error = std::move(report.code);
    outcome.message = std::move(report.message);
    return outcome;
}

Instruments presentInstruments(std::vector<coreml::TopProbability> probabilities, const coreml::ModelKind& kind) {
    // Written as a negated `>=` so that a NaN, for which the comparison is false, is removed as
    // well; the sort below could not order one. A probability equal to the threshold stays.
    std::erase_if(probabilities, [&](const coreml::TopProbability& entry) {
        const auto threshold = kind.thresholds.find(entry.label);
        return !(entry.prob >=
                 (threshold == kind.thresholds.end() ? coreml::kDefaultPresenceThreshold : threshold->second));
    });
    sortMostLikelyFirst(probabilities);
    return probabilities;
}

Instruments fileInstruments(const coreml::FileAnalysis& analysis, const coreml::ModelKind& kind) {
    // Collects one entry per label with its highest value so far. If drums reach 0.2 in one chunk
    // and 0.9 in the next, the entry ends at 0.9, although their mean is only 0.55.
    std::vector<coreml::TopProbability> peaks;
    for (const coreml::ChunkAnalysis& chunk : analysis.chunks) {
        for (const auto& entry : chunk.probabilities) {
            const auto found = std::find_if(peaks.begin(), peaks.end(), [&](const coreml::TopProbability& peak) {
                return peak.label == entry.first;
            });
            // A NaN stored first gives way to the next value, while a later NaN never replaces a
            // number, since `>` is false for it.
            if (found == peaks.end()) {
                peaks.push_back({entry.first, entry.second});
            } else if (std::isnan(found->prob) || entry.second > found->prob) {
                found->prob = entry.second;
            }
        }
    }
    if (peaks.empty()) return presentInstruments(analysis.result.topProbs, kind);
    return presentInstruments(std::move(peaks), kind);
}

// Labels go through printable because this text is meant for the terminal; joinedNames leaves them
// as they are, which the CSV field relies on.
std::string instrumentsText(const Instruments& instruments, int percentDecimals) {
    if (instruments.empty()) return noInstrumentText;
    std::string text;
    for (const coreml::TopProbability& family : instruments) {
        if (!text.empty()) text += ", ";
        text += printable(family.label) + " " + fixed(family.prob * 100.0, percentDecimals) + "%";
    }
    return text;
}

std::string joinedNames(const Instruments& instruments, std::string_view separator) {
    std::string names;
    for (const coreml::TopProbability& family : instruments) {
        if (!names.empty()) names += separator;
        names += family.label;
    }
    return names;
}

std::string instrumentNames(const Instruments& instruments) {
    return instruments.empty() ? std::string(noInstrumentText) : joinedNames(instruments, ", ");
}

FileOutcome analyzeOutcome(const std::string& file,
                           const std::function<coreml::FileAnalysis(const std::string&)>& analyze,
                           const coreml::ModelKind& kind) {
    return outcomeOf(file, [&](FileOutcome& outcome) {
        // `analysis` is used up from here on: the timeline and instruments must be derived before
        // the last statement moves `result` out, because fileInstruments falls back on its
        // topProbs.
        coreml::FileAnalysis analysis = analyze(file);
        outcome.audioSeconds = analysis.audio.originalSeconds;
        outcome.segments = segmentsOf(analysis, kind);
        outcome.noSound = analysis.audio.noSound;
        // Instruments stay unset, rather than empty, for a one-of-N model or a file without sound;
        // formatTableRow and formatJsonLine choose their form by that difference.
        if (kind.multiLabel && !outcome.noSound) {
            outcome.instruments = fileInstruments(analysis, kind);
        }
        outcome.result = std::move(analysis.result);
    });
}

// Works in three passes: spans become pieces per chunk, short strays move to a neighbouring
// chunk's piece, and the gaps left over become silence segments. Chunks and their spans must come
// in time order, since each pass compares neighbours only.
std::vector<Segment> segmentsOf(const coreml::FileAnalysis& analysis, const coreml::ModelKind& kind) {
    // Each chunk's sound, pauses of up to minSilenceSeconds bridged.
    struct Piece {
        Segment segment;
        size_t chunk = 0;
    };
    std::vector<Piece> pieces;
    // Counted after bridging, so a chunk whose pauses were all short has one piece, and that piece
    // is never a stray however brief it is.
    std::vector<size_t> piecesPerChunk(analysis.chunks.size(), 0);
    for (size_t c = 0; c < analysis.chunks.size(); ++c) {
        const auto [label, confidence] = bestOf(analysis.chunks[c].probabilities);
        std::optional<Instruments> instruments;
        if (kind.multiLabel) {
            std::vector<coreml::TopProbability> probabilities;
            for (const auto& [family, probability] : analysis.chunks[c].probabilities) {
                probabilities.push_back({family, probability});
            }
            instruments = presentInstruments(std::move(probabilities), kind);
        }
        for (const coreml::TimeSpan& span : analysis.chunks[c].spans) {
            // Spans of one chunk at 0–4, 4.6–9 and 12–12.5 seconds give two pieces: the pause of
            // 0.6 is bridged to 0–9, while the pause of 3 starts a new piece.
            if (!pieces.empty() && pieces.back().chunk == c &&
                span.startSeconds - pieces.back().segment.endSeconds <= minSilenceSeconds) {
                pieces.back().segment.endSeconds = span.endSeconds;
                continue;
            }
            pieces.push_back({{span.startSeconds, span.endSeconds, label, confidence, false, instruments}, c});
            ++piecesPerChunk[c];
        }
    }
    // A stray piece (the tail of a passage that spilled into a chunk whose sound lies
    // mostly across a silence) is heard with the passage it touches, not its chunk.
    std::vector<Piece> joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        Piece& piece = pieces[i];
        const bool stray =
            piecesPerChunk[piece.chunk] > 1 && piece.segment.endSeconds - piece.segment.startSeconds < maxStraySeconds;
        // The earlier neighbour is tried first. It is looked up in `joined`, not `pieces`, because
        // its end may already have been extended by another stray.
        if (stray && !joined.empty() && joined.back().chunk != piece.chunk &&
            piece.segment.startSeconds - joined.back().segment.endSeconds <= minSilenceSeconds) {
            joined.back().segment.endSeconds = piece.segment.endSeconds;
            continue;
        }
        // Otherwise the next piece is pulled back to the stray's start. With a stray at 12–12.5
        // and another chunk's piece from 12.8, the gap is 0.3, so that piece now starts at 12. It
        // is changed before the loop reaches it, so its own stray test sees the new length.
        if (stray && i + 1 < pieces.size() && pieces[i + 1].chunk != piece.chunk &&
            pieces[i + 1].segment.startSeconds - piece.segment.endSeconds <= minSilenceSeconds) {
            pieces[i + 1].segment.startSeconds = piece.segment.startSeconds;
            continue;
        }
        joined.push_back(piece);
    }

    std::vector<Segment> timeline;
    // Starting at 0 makes silence before the first sound count like any other gap.
    double soundEnd = 0;  // end of the last sound placed
    auto addSilenceUntil = [&](double startOfSound) {
        // A gap of at most minSilenceSeconds gets no segment, so neighbouring segments need not
        // touch: sound ending at 9 and resuming at 9.7 leaves 9–9.7 uncovered, while resuming at
        // 12 gives a silence 9–12.
        if (startOfSound - soundEnd > minSilenceSeconds) {
            timeline.push_back({soundEnd, startOfSound, silenceLabel, 0, true});
        }
    };
    for (const Piece& piece : joined) {
        addSilenceUntil(piece.segment.startSeconds);
        timeline.push_back(piece.segment);
        soundEnd = piece.segment.endSeconds;
    }
    // Adds the silence after the last sound. When no chunk had sound, `soundEnd` is still 0 and
    // the entire length becomes one silence, if it is long enough.
    addSilenceUntil(analysis.audio.originalSeconds);
    return timeline;
}

std::vector<Segment> mergeSegments(const std::vector<Segment>& segments) {
    std::vector<Segment> merged;
    size_t runLength = 0;
    // Running mean in which each segment weighs the same, whatever its duration. A run of two at
    // 0.6 joined by 0.9 gives (0.6 * 2 + 0.9) / 3 = 0.7.
    const auto mean = [&](double runMean, double next) {
        return (runMean * static_cast<double>(runLength) + next) / static_cast<double>(runLength + 1);
    };
    for (const Segment& segment : segments) {
        if (!merged.empty() && sameRun(merged.back(), segment)) {
            Segment& run = merged.back();
            // Also covers a short uncovered gap between the two; in a timeline from segmentsOf a
            // longer one is a silence segment, which ends the run.
            run.endSeconds = segment.endSeconds;
            run.confidence = mean(run.confidence, segment.confidence);
            if (run.instruments) {
                for (coreml::TopProbability& family : *run.instruments) {
                    // The result is dereferenced without a check for end() because sameRun has
                    // found every family of the run in `segment`. Loosening sameFamilies would
                    // break this.
                    const auto next = std::find_if(segment.instruments->begin(), segment.instruments->end(),
                                                   [&](const auto& other) { return other.label == family.label; });
                    family.prob = mean(family.prob, next->prob);
                }
                // The new means can change which family leads, so the order is restored after each
                // join.
                sortMostLikelyFirst(*run.instruments);
            }
            // Raised only after the means are computed, since they need the number of segments
            // already in the run.
            ++runLength;
            continue;
        }
        merged.push_back(segment);
        runLength = 1;
    }
    return merged;
}

// A silence holds confidence 0 and would otherwise count as low. A confidence of exactly the
// threshold is not low.
bool isLowConfidence(const Segment& segment) { return !segment.silence && segment.confidence < lowConfidenceThreshold; }

bool isLowConfidence(const FileOutcome& outcome) {
    return outcome.ok && !outcome.noSound && outcome.result.confidence < lowConfidenceThreshold;
}

// Compares the error code, not the message, so the short wording does not depend on how the
// message is phrased.
std::string plainMessage(const FileOutcome& outcome) {
    if (outcome.error == "file-missing") return "file not found";
    return outcome.message;
}

std::string formatClock(double seconds) { return coreml::clockText(seconds); }

std::string formatPercent(double probability) { return fixed(probability * 100.0, 1) + "%"; }

std::string formatJsonLine(const FileOutcome& outcome, std::optional<int> topLimit, bool withSegments,
                           const std::optional<ModelIdentity>& model) {
    coreml::JsonWriter out(jsonLineStyle);
    out.beginObject().key("file");
    // A name that is not valid UTF-8 becomes an object instead of a string, so a reader can tell
    // encoded bytes from a name that merely looks like base64, and can recover the exact name.
    if (coreml::isValidUtf8(outcome.file))
        out.string(outcome.file);
    else
        out.beginObject().key(fileBytesKey).string(base64Encode(outcome.file)).endObject();
    out.key("ok").boolean(outcome.ok);
    if (outcome.ok) {
        const coreml::ClassificationResult& result = outcome.result;
        if (!outcome.noSound) {
            out.key("label").string(result.label).key("confidence").number(result.confidence);
            // A negative limit is raised to 0 before the cast, because -1 as size_t would be an
            // enormous count.
            out.key("topProbs")
                .labelProbabilities(result.topProbs,
                                    topLimit ? static_cast<size_t>(std::max(*topLimit, 0)) : result.topProbs.size());
            if (outcome.instruments) out.key("instruments").labelProbabilities(*outcome.instruments);
        }
        out.key("durationMs").number(outcome.durationMs);
        if (outcome.audioSeconds) out.key("audioSeconds").number(*outcome.audioSeconds);
        out.key("warnings").strings(result.warnings);
        if (outcome.noSound)
            out.key("notes").strings({"no-sound"});
        else if (isLowConfidence(outcome))
            out.key("notes").strings({"low-confidence"});
        if (withSegments) {
            out.key("segments").beginArray();
            // A file without sound still gets the "segments" key, with an empty array, even if its
            // timeline holds a silence. The conditional makes a temporary vector, which the
            // range-for keeps alive for the loop.
            for (const Segment& segment : outcome.noSound ? std::vector<Segment>{} : outcome.segments) {
                out.beginObject().key("start").number(segment.startSeconds).key("end").number(segment.endSeconds);
                out.key("label").string(segment.label);
                if (!segment.silence) out.key("confidence").number(segment.confidence);
                if (segment.instruments) out.key("instruments").labelProbabilities(*segment.instruments);
                if (isLowConfidence(segment)) out.key("notes").strings({"low-confidence"});
                out.endObject();
            }
            out.endArray();
        }
    } else {
        out.key("error").string(outcome.error).key("message").string(outcome.message);
    }
    // Placed after both branches so that failed files name the model too.
    if (model) writeModel(out.key("model"), *model);
    out.endObject();
    return out.text();
}

std::string formatModelJson(const ModelIdentity& model) {
    coreml::JsonWriter out(jsonLineStyle);
    writeModel(out, model);
    return out.text();
}

std::string csvField(const std::string& text) {
    // Text without these four characters is returned unchanged. Otherwise it is wrapped and inner
    // quotes are doubled: a "b" becomes "a ""b""".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The columns must match formatCsvRows and csvEnding in number and order, so pass the same two
// flags to the header and the rows.
std::string formatCsvHeader(bool withSegments, bool instrumentsColumn) {
    return std::string(withSegments ? "file,start,end,label,confidence," : "file,label,confidence,") +
           (instrumentsColumn ? "instruments," : "") + "note,error,message,audio_seconds\r\n";
}

std::string formatCsvRows(const FileOutcome& outcome, bool withSegments, bool instrumentsColumn) {
    const std::string file = csvField(outcome.file);
    // Returns nullopt when the column is off, so csvEnding leaves out its comma as well; when it
    // is on, missing families give an empty field.
    const auto instruments = [&](const std::optional<Instruments>& families) {
        return instrumentsColumn ? std::optional<std::string>(instrumentsField(families)) : std::nullopt;
    };
    if (!outcome.ok || outcome.noSound) {
        // The commas skip the empty columns up to confidence: start, end and label with segments,
        // or label alone without.
        return file + (withSegments ? ",,,," : ",,") + csvEnding(outcome, "", instruments({}), note(outcome));
    }
    if (!withSegments) {
        return file + "," + csvField(outcome.result.label) + "," +
               csvEnding(outcome, fixed(outcome.result.confidence, 4), instruments(outcome.instruments), note(outcome));
    }
    std::string rows;
    for (const Segment& segment : outcome.segments) {
        rows += file + "," + fixed(segment.startSeconds, 3) + "," + fixed(segment.endSeconds, 3) + "," +
                csvField(segment.label) + "," +
                csvEnding(outcome, segment.silence ? "" : fixed(segment.confidence, 4),
                          instruments(segment.instruments), isLowConfidence(segment) ? lowConfidenceNote : "");
    }
    return rows;
}

// Without `terminalColumns` the widths simply fit the longest texts, `lineColumns` stays unset and
// no line is cut.
TableLayout tableLayout(const std::vector<std::string>& files, const std::vector<std::string>& labels, int labelsShown,
                        std::optional<size_t> terminalColumns, bool segments, bool instruments) {
    TableLayout layout;
    layout.labelsShown = labelsShown;
    layout.segments = segments;
    layout.instruments = instruments;
    // The headings are the smallest widths, so an empty list still gives a usable layout.
    layout.fileColumns = displayWidth("FILE");
    for (const std::string& file : files)
        layout.fileColumns = std::max(layout.fileColumns, displayWidth(printable(file)));
    layout.labelColumns = displayWidth("LABEL");
    for (const std::string& label : labels)
        layout.labelColumns = std::max(layout.labelColumns, displayWidth(printable(label)));
    if (terminalColumns) {
        // One column spare: a line that fills the last column wraps on some terminals.
        const size_t limit = *terminalColumns > 1 ? *terminalColumns - 1 : 0;
        // Columns needed to the right of FILE when `shown` labels are listed. With labels 6 wide,
        // the winner takes 2 + 6 + 2 + 10 = 20 and each NEXT label 2 + 6 + 1 + 6 = 15, so three
        // labels need 50.
        auto restOfRow = [&](int shown) {
            if (instruments) return 2 + layout.labelColumns + 1 + percentWidth;  // one family
            const size_t nextCount = shown > 1 ? static_cast<size_t>(shown - 1) : 0;
            return 2 + layout.labelColumns + 2 + confidenceWidth +
                   nextCount * (2 + layout.labelColumns + 1 + percentWidth);
        };
        // With those numbers, names 20 wide and a 60-column terminal, the limit is 59: three
        // labels need 70, two need 55, so one NEXT label is dropped and the names stay whole.
        while (layout.labelsShown > 1 && layout.fileColumns + restOfRow(layout.labelsShown) > limit) {
            --layout.labelsShown;
        }
        const size_t rest = restOfRow(layout.labelsShown);
        const size_t room = limit > rest ? limit - rest : 0;
        // The column shrinks to the room left but never grows beyond the longest name. On a very
        // narrow terminal the minimum wins, and the row may then be wider than the limit.
        layout.fileColumns = std::min(layout.fileColumns, std::max(room, minFileColumns));
        layout.lineColumns = limit;
    }
    return layout;
}

std::string formatTableHeader(const TableLayout& layout) {
    if (layout.instruments) return padded("FILE", layout.fileColumns) + columnGap + "INSTRUMENTS\n";
    std::string line = padded("FILE", layout.fileColumns) + columnGap + padded("LABEL", layout.labelColumns) +
                       columnGap + padded("CONFIDENCE", confidenceWidth, true);
    if (layout.labelsShown > 1) line += std::string(columnGap) + "NEXT";
    return line + "\n";
}

std::string formatTableRow(const FileOutcome& outcome, const TableLayout& layout) {
    const size_t nextCount = layout.labelsShown > 1 ? static_cast<size_t>(layout.labelsShown - 1) : 0;
    // Control characters are replaced before the name is measured, then it is shortened and padded
    // to the exact column width, so the next column starts in the same place in each row.
    std::string line =
        padded(shortenKeepingEnd(printable(outcome.file), layout.fileColumns), layout.fileColumns) + columnGap;
    if (!outcome.ok) {
        line += "error: " + printable(plainMessage(outcome));
        // The whole line is cut, file name included, because an error's length is not part of
        // tableLayout's sums. The list of families below is cut for the same reason.
        if (layout.lineColumns) line = shortenAtEnd(line, *layout.lineColumns);
    } else if (outcome.noSound) {
        line += noSoundNote;
    } else if (outcome.instruments) {
        line += instrumentsText(*outcome.instruments, 1);
        if (layout.lineColumns) line = shortenAtEnd(line, *layout.lineColumns);
    } else {
        const coreml::ClassificationResult& result = outcome.result;
        line += padded(printable(result.label), layout.labelColumns) + columnGap;
        line +=
            padded((isLowConfidence(outcome) ? "low " : "") + formatPercent(result.confidence), confidenceWidth, true);
        // The winner is topProbs[0]; NEXT lists the entries after it.
        for (size_t i = 1; i < result.topProbs.size() && i <= nextCount; ++i) {
            line += columnGap + padded(printable(result.topProbs[i].label), layout.labelColumns) + " " +
                    padded(formatPercent(result.topProbs[i].prob), percentWidth, true);
        }
    }
    trimTrailingSpaces(line);
    std::string text = line + "\n";
    // Failed files and files without sound get no timeline, even when the layout asks for one.
    if (layout.segments && outcome.ok && !outcome.noSound) {
        const std::vector<Segment> merged = mergeSegments(outcome.segments);
        size_t spanColumns = 0;
        // A first pass over the merged segments finds the widest span, since the lines can only be
        // padded once it is known.
        for (const Segment& segment : merged) spanColumns = std::max(spanColumns, displayWidth(timeSpan(segment)));
        for (const Segment& segment : merged) text += timelineLine(segment, spanColumns, layout);
    }
    return text;
}

}  // namespace instrument_classify
