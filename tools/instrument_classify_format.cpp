/*
 * Times one classification and renders outcomes as a JSON line or an aligned table.
 * classifyOutcome turns exceptions into fields, so both renderers just branch on ok. A JSON line
 * depends on one outcome alone, whereas the table goes over its rows twice, first for the column
 * widths and then for the text. Both passes must use the same cleaned strings and the same limit
 * on labels, or the columns drift apart.
 */
#include "instrument_classify_format.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "service/HelperError.h"

namespace instrument_classify {
namespace {

constexpr const char* columnGap = "  ";
constexpr size_t confidenceWidth = 10;  // "CONFIDENCE"; fits "100.0%"
constexpr size_t percentWidth = 6;      // "100.0%"

// Terminal columns taken by UTF-8 text: one per code point (continuation bytes
// take none). Wide East Asian characters count as one; close enough for a table.
size_t displayWidth(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // UTF-8 continuation bytes have the bit pattern 10xxxxxx; "é" is C3 A9 and counts once.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Replaces byte for byte, so the length stays the same; bytes from 0x80 up pass through, which
// keeps UTF-8 text intact.
std::string printable(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return text;
}

// The comparison keeps the unsigned subtraction from wrapping. Text wider than the column is kept
// whole and pushes the rest to the right; "91.2%" right-aligned to 10 gets five spaces in front.
void appendPadded(std::string& line, const std::string& text, size_t width, bool alignRight = false) {
    const size_t used = displayWidth(text);
    const std::string padding(width > used ? width - used : 0, ' ');
    line += alignRight ? padding + text : text + padding;
}

void trimTrailingSpaces(std::string& line) {
    // For a line with nothing but spaces the search gives npos, and npos + 1 wraps to 0, so the
    // whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
}

}  // namespace

FileOutcome classifyOutcome(
    const std::string& file,
    const std::function<coreml::ClassificationResult(const std::string&)>& classify) {
    FileOutcome outcome;
    outcome.file = file;
    try {
        const auto start = std::chrono::steady_clock::now();
        outcome.result = classify(file);
        outcome.durationMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Set last, so that an exception from classify leaves ok at false.
        outcome.ok = true;
    } catch (const coreml::HelperError& error) {
        // Handlers are tried in order; this one stands first so that the specific code is kept.
        outcome.error = error.code();
        outcome.message = error.what();
    } catch (const std::exception& error) {
        outcome.error = "helper-error";
        outcome.message = error.what();
    }
    return outcome;
}

std::string formatPercent(double probability) {
    char text[32];
    // Rounding can reach the top: 0.9996 prints as "100.0%".
    std::snprintf(text, sizeof text, "%.1f%%", probability * 100.0);
    return text;
}

std::string formatJsonLine(const FileOutcome& outcome, std::optional<int> topLimit) {
    nlohmann::ordered_json object;
    object["file"] = outcome.file;
    object["ok"] = outcome.ok;
    if (outcome.ok) {
        const coreml::ClassificationResult& result = outcome.result;
        object["label"] = result.label;
        object["confidence"] = result.confidence;
        // Created as an array explicitly, so that a result without entries prints [] and not null.
        nlohmann::ordered_json topProbs = nlohmann::ordered_json::array();
        size_t count = result.topProbs.size();
        // A negative limit is raised to 0 before the cast, which would otherwise make it a huge
        // count. A limit of 3 with two entries gives 2.
        if (topLimit) count = std::min(count, static_cast<size_t>(std::max(*topLimit, 0)));
        for (size_t i = 0; i < count; ++i) {
            topProbs.push_back({{"label", result.topProbs[i].label}, {"prob", result.topProbs[i].prob}});
        }
        object["topProbs"] = std::move(topProbs);
        object["durationMs"] = outcome.durationMs;
        object["warnings"] = result.warnings;
    } else {
        object["error"] = outcome.error;
        object["message"] = outcome.message;
    }
    // The library's default handler throws on invalid UTF-8, which would let one odd file name end
    // the run.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string formatTable(const std::vector<FileOutcome>& outcomes, int labelsShown) {
    // With labelsShown 3 this is 2, the labels after the winner. Zero or a negative value also
    // gives 0 instead of wrapping.
    const size_t nextCount = labelsShown > 1 ? static_cast<size_t>(labelsShown - 1) : 0;

    size_t fileWidth = displayWidth("FILE");
    size_t labelWidth = displayWidth("LABEL");
    for (const FileOutcome& outcome : outcomes) {
        fileWidth = std::max(fileWidth, displayWidth(printable(outcome.file)));
        // A failed row widens only the FILE column; its message runs freely across the others.
        if (!outcome.ok) continue;
        labelWidth = std::max(labelWidth, displayWidth(printable(outcome.result.label)));
        const auto& top = outcome.result.topProbs;
        // These bounds must match the printing loop below. The NEXT labels share the width of the
        // LABEL column, so they line up from row to row.
        for (size_t i = 1; i < top.size() && i <= nextCount; ++i) {
            labelWidth = std::max(labelWidth, displayWidth(printable(top[i].label)));
        }
    }

    std::string table;
    std::string line;
    appendPadded(line, "FILE", fileWidth);
    line += columnGap;
    appendPadded(line, "LABEL", labelWidth);
    line += columnGap;
    appendPadded(line, "CONFIDENCE", confidenceWidth, true);
    if (nextCount > 0) line += std::string(columnGap) + "NEXT";
    table += line + "\n";

    for (const FileOutcome& outcome : outcomes) {
        line.clear();
        appendPadded(line, printable(outcome.file), fileWidth);
        line += columnGap;
        if (!outcome.ok) {
            line += "error: " + printable(outcome.message);
        } else {
            const coreml::ClassificationResult& result = outcome.result;
            appendPadded(line, printable(result.label), labelWidth);
            line += columnGap;
            appendPadded(line, formatPercent(result.confidence), confidenceWidth, true);
            // The winner is topProbs[0]; NEXT lists the entries after it.
            for (size_t i = 1; i < result.topProbs.size() && i <= nextCount; ++i) {
                line += columnGap;
                appendPadded(line, printable(result.topProbs[i].label), labelWidth);
                line += ' ';
                appendPadded(line, formatPercent(result.topProbs[i].prob), percentWidth, true);
            }
        }
        trimTrailingSpaces(line);
        table += line + "\n";
    }
    return table;
}

}  // namespace instrument_classify
