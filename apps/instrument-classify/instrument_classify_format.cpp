#include "instrument_classify_format.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/ErrorReport.h"
#include "instrument_classify_width.h"

namespace instrument_classify {
namespace {

constexpr const char* columnGap = "  ";
constexpr size_t confidenceWidth = 10;  // "CONFIDENCE"; fits "low 100.0%"
constexpr size_t percentWidth = 6;      // "100.0%"
constexpr size_t minFileColumns = 12;
constexpr const char* noSoundNote = "no sound in file";
constexpr const char* lowConfidenceNote = "low confidence";

void trimTrailingSpaces(std::string& line) { line.erase(line.find_last_not_of(' ') + 1); }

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
        const auto start = std::chrono::steady_clock::now();
        produce(outcome);
        outcome.durationMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        outcome.ok = true;
    } catch (...) {
        coreml::ErrorReport report = coreml::reportError(std::current_exception());
        outcome.error = std::move(report.code);
        outcome.message = std::move(report.message);
    }
    return outcome;
}

std::string note(const FileOutcome& outcome) {
    if (!outcome.ok) return "";
    if (outcome.noSound) return noSoundNote;
    return isLowConfidence(outcome) ? lowConfidenceNote : "";
}

std::string timeSpan(const Segment& segment) {
    return formatClock(segment.startSeconds) + "\u2013" + formatClock(segment.endSeconds);
}

std::string timelineLine(const Segment& segment, size_t spanColumns, const TableLayout& layout) {
    std::string line = "  " + padded(timeSpan(segment), spanColumns) + columnGap +
                       padded(printable(segment.label), layout.labelColumns) + " " +
                       padded(fixed(std::round(segment.confidence * 100.0), 0) + "%", 4, true);
    trimTrailingSpaces(line);
    return line + "\n";
}

}  // namespace

FileOutcome classifyOutcome(const std::string& file,
                            const std::function<coreml::ClassificationResult(const std::string&)>& classify) {
    return outcomeOf(file, [&](FileOutcome& outcome) { outcome.result = classify(file); });
}

FileOutcome analyzeOutcome(const std::string& file,
                           const std::function<coreml::FileAnalysis(const std::string&)>& analyze) {
    return outcomeOf(file, [&](FileOutcome& outcome) {
        coreml::FileAnalysis analysis = analyze(file);
        outcome.segments = segmentsOf(analysis);
        outcome.noSound = analysis.audio.soundSeconds <= 0 || analysis.audio.peakAmplitude < noSoundPeakAmplitude;
        outcome.result = std::move(analysis.result);
    });
}

std::vector<Segment> segmentsOf(const coreml::FileAnalysis& analysis) {
    std::vector<Segment> segments;
    segments.reserve(analysis.chunks.size());
    for (const coreml::ChunkAnalysis& chunk : analysis.chunks) {
        Segment segment{chunk.startSeconds, chunk.endSeconds, "Unknown", 0};
        bool first = true;
        for (const auto& [label, probability] : chunk.probabilities) {
            if (first || probability > segment.confidence) {
                segment.label = label;
                segment.confidence = probability;
                first = false;
            }
        }
        segments.push_back(std::move(segment));
    }
    return segments;
}

std::vector<Segment> mergeSegments(const std::vector<Segment>& segments) {
    std::vector<Segment> merged;
    size_t runLength = 0;
    for (const Segment& segment : segments) {
        if (!merged.empty() && merged.back().label == segment.label) {
            Segment& run = merged.back();
            run.endSeconds = segment.endSeconds;
            run.confidence = (run.confidence * static_cast<double>(runLength) + segment.confidence) /
                             static_cast<double>(runLength + 1);
            ++runLength;
            continue;
        }
        merged.push_back(segment);
        runLength = 1;
    }
    return merged;
}

bool isLowConfidence(const FileOutcome& outcome) {
    return outcome.ok && !outcome.noSound && outcome.result.confidence < lowConfidenceThreshold;
}

std::string plainMessage(const FileOutcome& outcome) {
    if (outcome.error == "file-missing") return "file not found";
    return outcome.message;
}

std::string formatClock(double seconds) {
    const auto total = static_cast<long long>(std::llround(std::max(0.0, std::isfinite(seconds) ? seconds : 0.0)));
    char text[64];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

std::string formatPercent(double probability) { return fixed(probability * 100.0, 1) + "%"; }

std::string formatJsonLine(const FileOutcome& outcome, std::optional<int> topLimit, bool withSegments) {
    nlohmann::ordered_json object;
    object["file"] = outcome.file;
    object["ok"] = outcome.ok;
    if (outcome.ok) {
        const coreml::ClassificationResult& result = outcome.result;
        object["label"] = result.label;
        object["confidence"] = result.confidence;
        nlohmann::ordered_json topProbs = nlohmann::ordered_json::array();
        size_t count = result.topProbs.size();
        if (topLimit) count = std::min(count, static_cast<size_t>(std::max(*topLimit, 0)));
        for (size_t i = 0; i < count; ++i) {
            topProbs.push_back({{"label", result.topProbs[i].label}, {"prob", result.topProbs[i].prob}});
        }
        object["topProbs"] = std::move(topProbs);
        object["durationMs"] = outcome.durationMs;
        object["warnings"] = result.warnings;
        if (outcome.noSound)
            object["notes"] = {"no-sound"};
        else if (isLowConfidence(outcome))
            object["notes"] = {"low-confidence"};
        if (withSegments) {
            nlohmann::ordered_json segments = nlohmann::ordered_json::array();
            for (const Segment& segment : outcome.segments) {
                segments.push_back({{"start", segment.startSeconds},
                                    {"end", segment.endSeconds},
                                    {"label", segment.label},
                                    {"confidence", segment.confidence}});
            }
            object["segments"] = std::move(segments);
        }
    } else {
        object["error"] = outcome.error;
        object["message"] = outcome.message;
    }
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string formatCsvHeader(bool withSegments) {
    return withSegments ? "file,start,end,label,confidence,note,error\r\n" : "file,label,confidence,note,error\r\n";
}

std::string formatCsvRows(const FileOutcome& outcome, bool withSegments) {
    const std::string file = csvField(outcome.file);
    const std::string ending =
        csvField(note(outcome)) + "," + csvField(outcome.ok ? "" : plainMessage(outcome)) + "\r\n";
    if (!outcome.ok) return file + (withSegments ? ",,,,," : ",,,") + ending;
    if (!withSegments) {
        return file + "," + csvField(outcome.result.label) + "," + fixed(outcome.result.confidence, 4) + "," + ending;
    }
    std::string rows;
    for (const Segment& segment : outcome.segments) {
        rows += file + "," + fixed(segment.startSeconds, 3) + "," + fixed(segment.endSeconds, 3) + "," +
                csvField(segment.label) + "," + fixed(segment.confidence, 4) + "," + ending;
    }
    return rows;
}

TableLayout tableLayout(const std::vector<std::string>& files, const std::vector<std::string>& labels, int labelsShown,
                        std::optional<size_t> terminalColumns, bool segments) {
    TableLayout layout;
    layout.labelsShown = labelsShown;
    layout.segments = segments;
    layout.fileColumns = displayWidth("FILE");
    for (const std::string& file : files)
        layout.fileColumns = std::max(layout.fileColumns, displayWidth(printable(file)));
    layout.labelColumns = displayWidth("LABEL");
    for (const std::string& label : labels)
        layout.labelColumns = std::max(layout.labelColumns, displayWidth(printable(label)));
    if (terminalColumns) {
        const size_t nextCount = labelsShown > 1 ? static_cast<size_t>(labelsShown - 1) : 0;
        const size_t rest =
            2 + layout.labelColumns + 2 + confidenceWidth + nextCount * (2 + layout.labelColumns + 1 + percentWidth);
        // One column spare: a line that fills the last column wraps on some terminals.
        const size_t room = *terminalColumns > rest + 1 ? *terminalColumns - rest - 1 : 0;
        layout.fileColumns = std::min(layout.fileColumns, std::max(room, minFileColumns));
    }
    return layout;
}

std::string formatTableHeader(const TableLayout& layout) {
    std::string line = padded("FILE", layout.fileColumns) + columnGap + padded("LABEL", layout.labelColumns) +
                       columnGap + padded("CONFIDENCE", confidenceWidth, true);
    if (layout.labelsShown > 1) line += std::string(columnGap) + "NEXT";
    return line + "\n";
}

std::string formatTableRow(const FileOutcome& outcome, const TableLayout& layout) {
    const size_t nextCount = layout.labelsShown > 1 ? static_cast<size_t>(layout.labelsShown - 1) : 0;
    std::string line =
        padded(shortenMiddle(printable(outcome.file), layout.fileColumns), layout.fileColumns) + columnGap;
    if (!outcome.ok) {
        line += "error: " + printable(plainMessage(outcome));
    } else if (outcome.noSound) {
        line += noSoundNote;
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
    if (layout.segments && outcome.ok && !outcome.noSound) {
        const std::vector<Segment> merged = mergeSegments(outcome.segments);
        size_t spanColumns = 0;
        for (const Segment& segment : merged) spanColumns = std::max(spanColumns, displayWidth(timeSpan(segment)));
        for (const Segment& segment : merged) text += timelineLine(segment, spanColumns, layout);
    }
    return text;
}

std::string formatTable(const std::vector<FileOutcome>& outcomes, int labelsShown) {
    const size_t nextCount = labelsShown > 1 ? static_cast<size_t>(labelsShown - 1) : 0;
    std::vector<std::string> files, labels;
    for (const FileOutcome& outcome : outcomes) {
        files.push_back(outcome.file);
        if (!outcome.ok || outcome.noSound) continue;
        labels.push_back(outcome.result.label);
        const auto& top = outcome.result.topProbs;
        for (size_t i = 1; i < top.size() && i <= nextCount; ++i) labels.push_back(top[i].label);
    }
    const TableLayout layout = tableLayout(files, labels, labelsShown);
    std::string table = formatTableHeader(layout);
    for (const FileOutcome& outcome : outcomes) table += formatTableRow(outcome, layout);
    return table;
}

}  // namespace instrument_classify
