/*
 * Draws classified files as one SVG page. plotPanel turns an outcome and its loudness envelope
 * into a panel with its own coordinates from 0 and a height; plotPage then stacks the panels and
 * adds the styles and the hatch pattern they refer to. Within a panel the file's time is cut into
 * equal rows, and Row maps times to pixels for the shapes drawn there. SVG paints in document
 * order, so the order in which pieces are appended decides what lies on top.
 */
#include "instrument_classify_plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "base/Utf8.h"
#include "instrument_classify_width.h"

namespace instrument_classify {
namespace {

// The page: a fixed width, so that every file's seconds per pixel follows from its
// rows alone.
constexpr double pageWidthPx = 1100;
constexpr double leftPx = 70;  // room for a row's start time
constexpr double plotWidthPx = 1000;
constexpr double panelGapPx = 24;
constexpr double titleHeightPx = 22;
constexpr double legendHeightPx = 22;
constexpr double laneHeightPx = 56;
constexpr double tickHeightPx = 18;
constexpr double rowGapPx = 8;
constexpr double fontPx = 12;
// About how wide a character of the 12-px sans-serif font is, to tell whether a
// segment's name fits inside it.
constexpr double characterPx = 7;
// Ticks closer than this would run their clock texts into each other.
constexpr double minTickSpacingPx = 70;
// Up to this long, a file takes one row; a longer one takes rows of the first of
// rowSpanSeconds that needs at most maxRows.
constexpr double oneRowSeconds = 600;
constexpr int maxRows = 12;
// Ascending, since rowSecondsFor takes the first span that fits.
constexpr std::array<double, 8> rowSpanSeconds = {600, 900, 1200, 1800, 3600, 7200, 14400, 28800};
// Ascending too: tickStepFor takes the first step that is wide enough.
constexpr std::array<double, 15> tickStepSeconds = {1,   2,   5,   10,   15,   30,   60,   120,
                                                    300, 600, 900, 1800, 3600, 7200, 14400};

// The palette: the default model's families first, in a fixed order of their own.
struct FamilyColour {
    std::string_view label;
    std::string_view colour;
};
// The order matters beyond these names: labelColour picks by index for other labels, so moving or
// adding an entry recolours them.
constexpr std::array<FamilyColour, 12> familyColours = {{
    {"keyboard", "#1f77b4"},
    {"mallet", "#17becf"},
    {"organ", "#9467bd"},
    {"reed", "#8c564b"},
    {"guitar", "#ff7f0e"},
    {"bass", "#393b79"},
    {"strings", "#d62728"},
    {"vocal", "#e377c2"},
    {"brass", "#bcbd22"},
    {"flute", "#2ca02c"},
    {"synth", "#7b4173"},
    {"drums", "#404040"},
}};

// Pixel values, to a tenth of a pixel.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Times in the data attributes, to the microsecond, much finer than the drawn coordinates.
std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// Text as XML character data or an attribute value: valid UTF-8, no control
// characters (XML forbids most), markup characters escaped.
std::string xmlText(const std::string& text) {
    std::string escaped;
    for (const char c : printable(coreml::replaceInvalidUtf8(text))) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            // Going byte by byte is sound in UTF-8: the bytes of a multi-byte character are all
            // above 0x7f and cannot match a markup character.
            default: escaped += c;
        }
    }
    return escaped;
}

// `y` is the text's baseline; `anchor` says whether `x` is its start, middle or end. Escapes
// `text` itself, so callers pass it raw; `cssClass` and `anchor` go in as they are.
std::string textElement(double x, double y, const std::string& cssClass, const std::string& text,
                        const std::string& anchor = "start") {
    return "<text class=\"" + cssClass + "\" x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"" + anchor +
           "\">" + xmlText(text) + "</text>\n";
}

// The seconds one row spans. A short file fills the row's width with its own length, at least 1 s
// so that xAt does not divide by zero. For 8000 s, spans of 600 would need 14 rows, so 900 is
// taken, with 9 rows.
double rowSecondsFor(double durationSeconds) {
    if (durationSeconds <= oneRowSeconds) return std::max(durationSeconds, 1.0);
    for (const double span : rowSpanSeconds) {
        if (std::ceil(durationSeconds / span) <= maxRows) return span;
    }
    // Beyond 12 rows of 28800 s, whole hours: 400000 s / 12 is about 9.3 h, so rows of 10 h.
    return std::ceil(durationSeconds / maxRows / 3600) * 3600;
}

// The smallest step whose ticks stand at least minTickSpacingPx apart. In a 600 s row, 30 s would
// be 50 px and 60 s is 100 px, so 60 is taken.
double tickStepFor(double rowSeconds) {
    for (const double step : tickStepSeconds) {
        if (step / rowSeconds * plotWidthPx >= minTickSpacingPx) return step;
    }
    return tickStepSeconds.back();
}

// One row of a panel: the stretch of the file it shows and the envelope's peak per
// pixel column.
class Row {
public:
    // Reduces the envelope to one peak per pixel column of the row.
    Row(double startSeconds, double spanSeconds, const Envelope& envelope)
        : startSeconds_(startSeconds), spanSeconds_(spanSeconds), columnPeaks_(static_cast<size_t>(plotWidthPx), 0) {
        // No bins to read: the peaks stay 0 and the envelope is a flat line.
        if (envelope.binSeconds <= 0) return;
        for (size_t column = 0; column < columnPeaks_.size(); ++column) {
            const double from = timeAt(static_cast<double>(column));
            const double to = timeAt(static_cast<double>(column + 1));
            // Rounds outwards, so a bin that straddles two columns counts in both and no peak is
            // lost. With bins of 0.25 s in a 600 s row, column 1 covers 0.6 to 1.2 s and takes
            // bins 2, 3 and 4. The max keeps a negative value out of the unsigned cast.
            const auto first = static_cast<size_t>(std::max(0.0, std::floor(from / envelope.binSeconds)));
            const auto last = static_cast<size_t>(std::max(0.0, std::ceil(to / envelope.binSeconds)));
            // Columns past the envelope's end keep a peak of 0; peaks above 1 are cut to 1 so that
            // the outline stays inside the lane.
            for (size_t bin = first; bin < last && bin < envelope.peaks.size(); ++bin) {
                columnPeaks_[column] = std::max(columnPeaks_[column], std::min(1.0f, envelope.peaks[bin]));
            }
        }
    }

    double startSeconds() const { return startSeconds_; }
    double endSeconds() const { return startSeconds_ + spanSeconds_; }
    // Row start maps to 70 and row end to 1070. Times outside the row are not clamped, so callers
    // clip them first.
    double xAt(double timeSeconds) const { return leftPx + (timeSeconds - startSeconds_) / spanSeconds_ * plotWidthPx; }

    // The envelope between two times as a closed outline, mirrored about the lane's
    // middle at `midY`; "" when no column lies between them.
    std::string envelopePath(double fromSeconds, double toSeconds, double midY) const {
        // Positions relative to the plot's left edge, where one pixel is one column.
        const double x0 = xAt(fromSeconds) - leftPx;
        const double x1 = xAt(toSeconds) - leftPx;
        if (x1 <= x0) return "";
        const auto first = static_cast<size_t>(std::clamp(std::floor(x0), 0.0, plotWidthPx - 1));
        // ceil - 1 leaves out a column that is only touched at its edge: 10.2 to 13 covers columns
        // 10 to 12.
        const auto last = static_cast<size_t>(std::clamp(std::ceil(x1) - 1, 0.0, plotWidthPx - 1));
        // The highest peak stays 2 px short of the lane's edges: 56 / 2 - 2 = 26 px each way.
        const double halfPx = laneHeightPx / 2 - 2;
        std::vector<std::pair<double, double>> top;  // x, peak
        // Points at the exact ends, besides those at the column middles, make the outlines of
        // adjoining segments meet without a gap.
        top.emplace_back(x0, columnPeaks_[first]);
        for (size_t column = first; column <= last; ++column) {
            // The clamp keeps a column's middle inside the stretch when the stretch starts or ends
            // partway through that column.
            const double x = std::clamp(static_cast<double>(column) + 0.5, x0, x1);
            top.emplace_back(x, columnPeaks_[column]);
        }
        top.emplace_back(x1, columnPeaks_[last]);
        std::string path = "M";
        for (const auto& [x, peak] : top) path += number(leftPx + x) + "," + number(midY - peak * halfPx) + " ";
        // The lower edge runs backwards from the right end, so that upper and lower edge form one
        // outline that does not cross itself.
        for (auto point = top.rbegin(); point != top.rend(); ++point) {
            path += number(leftPx + point->first) + "," + number(midY + point->second * halfPx) + " ";
        }
        // Overwrites the trailing space with the command that closes the path.
        path.back() = 'Z';
        return path;
    }

private:
    double timeAt(double column) const { return startSeconds_ + column / plotWidthPx * spanSeconds_; }

    double startSeconds_;
    double spanSeconds_;
    std::vector<float> columnPeaks_;
};

// The labels heard in the file, in the model's order (labels it does not list after,
// in order of appearance), each with its seconds.
std::vector<std::pair<std::string, double>> labelsHeard(const std::vector<Segment>& segments,
                                                        const std::vector<std::string>& labels) {
    std::vector<std::pair<std::string, double>> heard;
    const auto add = [&](const std::string& label, double seconds) {
        auto found = std::find_if(heard.begin(), heard.end(), [&](const auto& entry) { return entry.first == label; });
        // Takes the iterator insert returns, as growing the vector may invalidate the old one.
        if (found == heard.end()) found = heard.insert(heard.end(), {label, 0.0});
        found->second += seconds;
    };
    for (const Segment& segment : segments) {
        if (segment.silence) continue;
        const double seconds = segment.endSeconds - segment.startSeconds;
        if (!segment.instruments) {
            add(segment.label, seconds);
        } else if (segment.instruments->empty()) {
            add(noInstrumentText, seconds);
        } else {
            // Each family present gets the segment's full length, so the legend's times may add up
            // to more than the file's.
            for (const coreml::TopProbability& family : *segment.instruments) add(family.label, seconds);
        }
    }
    // An unlisted label ranks labels.size(), behind each listed one; these ties keep their order
    // because the sort is stable.
    const auto rank = [&](const std::string& label) {
        return static_cast<size_t>(std::find(labels.begin(), labels.end(), label) - labels.begin());
    };
    std::stable_sort(heard.begin(), heard.end(),
                     [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    return heard;
}

// A segment's colour: its label's, a multi-label model's most likely family present, or
// the colours of silence and of sound where no family is present.
std::string segmentColour(const Segment& segment, const std::vector<std::string>& labels) {
    if (segment.silence) return silenceColour;
    if (!segment.instruments) return labelColour(segment.label, labels);
    return segment.instruments->empty() ? noInstrumentColour : labelColour(segment.instruments->front().label, labels);
}

// The colours of a segment's band, top first: one, or for a multi-label model's segment
// a stripe per family present, most likely on top.
std::vector<std::string> stripeColoursOf(const Segment& segment, const std::vector<std::string>& labels) {
    // The result must not be empty: plotPanel divides the lane's height by its size.
    if (!segment.instruments || segment.instruments->empty()) return {segmentColour(segment, labels)};
    std::vector<std::string> colours;
    for (const coreml::TopProbability& family : *segment.instruments)
        colours.push_back(labelColour(family.label, labels));
    return colours;
}

// A segment's group opened: what programs read of it, its colour, and its tooltip.
std::string segmentOpening(const Segment& segment, const std::vector<std::string>& labels) {
    // Leaves the group open; plotPanel adds the shapes and closes it.
    std::string svg = std::string("<g class=\"segment") + (segment.silence ? " silence" : "") + "\" data-label=\"" +
                      xmlText(segment.label) + "\"";
    if (segment.instruments) svg += " data-instruments=\"" + xmlText(joinedNames(*segment.instruments, ";")) + "\"";
    // The fill set here is inherited by shapes that name none of their own: the wave, and the band
    // of a segment with a single colour.
    svg += " data-start=\"" + seconds(segment.startSeconds) + "\" data-end=\"" + seconds(segment.endSeconds) +
           "\" fill=\"" + segmentColour(segment, labels) + "\">";
    const std::string span = formatClock(segment.startSeconds) + "\u2013" + formatClock(segment.endSeconds);
    std::string tip = segment.label + " " + span;
    // Three forms of tooltip: span and instruments for a multi-label segment, label, span and
    // confidence for a single-label one, and just label and span for silence.
    if (segment.instruments) {
        tip = span + " " + instrumentsText(*segment.instruments, 0);
    } else if (!segment.silence) {
        tip += " " + formatPercent(segment.confidence);
    }
    return svg + "<title>" + xmlText(tip) + "</title>\n";
}

// One line of coloured squares with label and total time; `y` is the texts' baseline. Items are
// not wrapped onto a second line.
std::string legend(const std::vector<Segment>& segments, const std::vector<std::string>& labels, double y) {
    std::string svg = "<g class=\"legend\">\n";
    double x = leftPx;
    // Each call draws at `x` and moves it on for the next item, so the order of calls is the order
    // on the page.
    auto item = [&](const std::string& label, const std::string& colour, const std::string& text) {
        svg += "<g class=\"legend-item\" data-label=\"" + xmlText(label) + "\">";
        svg += "<rect x=\"" + number(x) + "\" y=\"" + number(y - 10) + "\" width=\"12\" height=\"12\" fill=\"" +
               colour + "\"/>";
        // The hatch goes over the plain square, to match how silence looks in the lanes.
        if (label == silenceLabel) {
            svg += "<rect x=\"" + number(x) + "\" y=\"" + number(y - 10) +
                   "\" width=\"12\" height=\"12\" fill=\"url(#silence)\"/>";
        }
        svg += textElement(x + 16, y, "legend-text", text);
        svg += "</g>\n";
        // 16 px for the square and its gap, the text's estimated width, 18 px to the next item: a
        // text 10 cells wide moves `x` by 104.
        x += 16 + characterPx * static_cast<double>(displayWidth(text)) + 18;
    };
    // Summed here because labelsHeard leaves silences out.
    double silenceSeconds = 0;
    for (const Segment& segment : segments) {
        if (segment.silence) silenceSeconds += segment.endSeconds - segment.startSeconds;
    }
    for (const auto& [label, heardSeconds] : labelsHeard(segments, labels)) {
        // labelColour would give this text a palette colour like that of a real label.
        const std::string colour = label == noInstrumentText ? noInstrumentColour : labelColour(label, labels);
        item(label, colour, label + " " + formatClock(heardSeconds));
    }
    if (silenceSeconds > 0)
        item(silenceLabel, silenceColour, std::string(silenceLabel) + " " + formatClock(silenceSeconds));
    return svg + "</g>\n";
}

// The answer beside the file's name.
std::string summary(const FileOutcome& outcome) {
    // The order decides: a failed file shows its error whatever else is set, and a file without
    // sound shows neither instruments nor a label.
    if (!outcome.ok) return "error: " + plainMessage(outcome);
    const std::string length = outcome.audioSeconds ? "  \u00b7  " + formatClock(*outcome.audioSeconds) : "";
    if (outcome.noSound) return "no sound in file" + length;
    if (outcome.instruments) return instrumentsText(*outcome.instruments, 1) + length;
    return outcome.result.label + " " + formatPercent(outcome.result.confidence) +
           (isLowConfidence(outcome) ? " (low)" : "") + length;
}

// The rows' ticks and start times.
std::string ticks(const std::vector<Row>& rows, double firstRowTop, double durationSeconds) {
    std::string svg = "<g class=\"ticks\">\n";
    for (size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        // The same formula as laneTop in plotPanel, one row each 82 px; change both together or
        // the axes leave their lanes.
        const double laneTop = firstRowTop + static_cast<double>(r) * (laneHeightPx + tickHeightPx + rowGapPx);
        const double axisY = laneTop + laneHeightPx;
        const double step = tickStepFor(row.endSeconds() - row.startSeconds());
        // The last row may reach past the end of the file; its axis and ticks stop where the sound
        // does.
        const double rowEnd = std::min(row.endSeconds(), durationSeconds);
        svg += "<line class=\"axis\" x1=\"" + number(leftPx) + "\" y1=\"" + number(axisY) + "\" x2=\"" +
               number(row.xAt(rowEnd)) + "\" y2=\"" + number(axisY) + "\"/>\n";
        svg += textElement(leftPx - 8, laneTop + laneHeightPx / 2 + 4, "row-start", formatClock(row.startSeconds()),
                           "end");
        // Starts at the first multiple of the step in the row, so ticks fall on round times: a row
        // from 900 s with a step of 120 begins at 960. The 1e-9 keeps a tick that lands exactly on
        // the row's end despite rounding.
        for (double t = std::ceil(row.startSeconds() / step) * step; t <= rowEnd + 1e-9; t += step) {
            const double x = row.xAt(t);
            svg += "<line class=\"tick\" x1=\"" + number(x) + "\" y1=\"" + number(axisY) + "\" x2=\"" + number(x) +
                   "\" y2=\"" + number(axisY + 4) + "\"/>";
            svg += textElement(x, axisY + 15, "tick-text", formatClock(t), "middle");
        }
    }
    return svg + "</g>\n";
}

}  // namespace

// A label named in the palette has its fixed colour in each model. Others go by their place in
// `labels`, modulo 12, so place 14 shares the colour at index 2; colours are therefore not unique.
std::string labelColour(const std::string& label, const std::vector<std::string>& labels) {
    for (const FamilyColour& family : familyColours) {
        if (family.label == label) return std::string(family.colour);
    }
    const auto place = std::find(labels.begin(), labels.end(), label);
    size_t index = static_cast<size_t>(place - labels.begin());
    if (place == labels.end()) {
        // A label the model does not list ("Unknown"): a colour by its own text.
        uint64_t hash = 14695981039346656037ULL;
        // FNV-1a written out rather than std::hash, whose values may differ between library
        // implementations, so the label keeps its colour.
        for (const unsigned char byte : label) hash = (hash ^ byte) * 1099511628211ULL;
        index = static_cast<size_t>(hash);
    }
    return std::string(familyColours[index % familyColours.size()].colour);
}

// Builds the panel from back to front: faint envelope, coloured segments, names, then ticks.
// `labels` is the model's list, which sets the legend's order and the colours of labels outside
// the palette.
PlotPanel plotPanel(const FileOutcome& outcome, const Envelope& envelope, const std::vector<std::string>& labels) {
    PlotPanel panel;
    std::string& svg = panel.svg;
    svg = "<g class=\"file\" data-file=\"" + xmlText(outcome.file) + "\">\n";
    svg += "<text class=\"file-name\" x=\"" + number(leftPx) + "\" y=\"16\">" + xmlText(outcome.file) +
           "<tspan class=\"summary\" dx=\"12\">" + xmlText(summary(outcome)) + "</tspan></text>\n";
    // A failed file has only its title line, with the error as its summary, so the group is closed
    // early.
    if (!outcome.ok) {
        panel.heightPx = titleHeightPx;
        svg += "</g>\n";
        return panel;
    }
    // An unknown length counts as 0, which still gives one row, 1 s wide, with an empty axis.
    const double durationSeconds = outcome.audioSeconds.value_or(0);
    // A named empty vector, as the reference below must refer to something that lives until the
    // end of the function.
    const std::vector<Segment> noSegments;
    const std::vector<Segment>& segments = outcome.noSound ? noSegments : outcome.segments;
    svg += legend(segments, labels, titleHeightPx + 14);

    const double rowSeconds = rowSecondsFor(durationSeconds);
    // The 1e-9 stops a quotient a hair above a whole number from adding an empty row; the max
    // keeps one row for length 0.
    const auto rowCount = static_cast<size_t>(std::max(1.0, std::ceil(durationSeconds / rowSeconds - 1e-9)));
    std::vector<Row> rows;
    for (size_t r = 0; r < rowCount; ++r) rows.emplace_back(static_cast<double>(r) * rowSeconds, rowSeconds, envelope);
    const double firstRowTop = titleHeightPx + legendHeightPx + 4;
    // The first lane starts at 22 + 22 + 4 = 48 px, the second at 48 + 82 = 130.
    auto laneTop = [&](size_t r) {
        return firstRowTop + static_cast<double>(r) * (laneHeightPx + tickHeightPx + rowGapPx);
    };

    // The whole envelope faintly first: the short pauses no segment covers show too.
    svg += "<g class=\"envelope\" fill=\"#bbbbbb\">\n";
    for (size_t r = 0; r < rows.size(); ++r) {
        // Cut at the file's end, so that the unused part of the last row stays blank.
        const std::string path = rows[r].envelopePath(
            rows[r].startSeconds(), std::min(rows[r].endSeconds(), durationSeconds), laneTop(r) + laneHeightPx / 2);
        if (!path.empty()) svg += "<path d=\"" + path + "\"/>\n";
    }
    svg += "</g>\n";

    for (const Segment& segment : segments) {
        const std::vector<std::string> stripeColours = stripeColoursOf(segment, labels);
        svg += segmentOpening(segment, labels);
        // A segment that crosses a row's end is drawn in pieces: 550 to 650 s in 600 s rows gives
        // 550 to 600 in the first and 600 to 650 in the second. Rows it does not touch are
        // skipped.
        for (size_t r = 0; r < rows.size(); ++r) {
            const double from = std::max(segment.startSeconds, rows[r].startSeconds());
            const double to = std::min(segment.endSeconds, rows[r].endSeconds());
            if (to <= from) continue;
            const double x0 = rows[r].xAt(from);
            const double x1 = rows[r].xAt(to);
            // A silence is hatched, so that no label's tint (a dark colour's is grey) passes for one.
            const double stripePx = laneHeightPx / static_cast<double>(stripeColours.size());
            for (size_t stripe = 0; stripe < stripeColours.size(); ++stripe) {
                // At least 0.5 px wide, so that a very short segment can still be seen. The
                // height's closing quote is left to the branches below, each of which begins with
                // it.
                svg += "<rect class=\"band\" x=\"" + number(x0) + "\" y=\"" +
                       number(laneTop(r) + static_cast<double>(stripe) * stripePx) + "\" width=\"" +
                       number(std::max(x1 - x0, 0.5)) + "\" height=\"" + number(stripePx);
                if (segment.silence) {
                    svg += "\" fill=\"url(#silence)\"/>";
                } else if (stripeColours.size() == 1) {
                    // No fill of its own: the group's colour applies.
                    svg += "\" fill-opacity=\"0.22\"/>";
                } else {
                    // Stripes differ in colour, so each overrides the group's fill.
                    svg += "\" fill=\"" + stripeColours[stripe] + "\" fill-opacity=\"0.22\"/>";
                }
            }
            if (segment.silence) continue;  // a silence's envelope is the faint one beneath
            // Drawn over the bands in the group's fill, which for several families is the colour
            // of the first.
            const std::string path = rows[r].envelopePath(from, to, laneTop(r) + laneHeightPx / 2);
            if (!path.empty()) svg += "<path class=\"wave\" d=\"" + path + "\"/>";
        }
        svg += "</g>\n";
    }

    // Names inside the runs of one label that are wide enough to hold them.
    svg += "<g class=\"segment-labels\">\n";
    // Merged runs, as neighbouring segments may each be too narrow for a name that fits their
    // whole stretch.
    for (const Segment& run : mergeSegments(segments)) {
        const std::string name = run.instruments ? instrumentNames(*run.instruments) : run.label;
        for (size_t r = 0; r < rows.size(); ++r) {
            const double from = std::max(run.startSeconds, rows[r].startSeconds());
            const double to = std::min(run.endSeconds, rows[r].endSeconds());
            if (to <= from) continue;
            const double widthPx = rows[r].xAt(to) - rows[r].xAt(from);
            // Each row's piece is judged alone, so a long run may be named in several rows. A name
            // 5 cells wide needs 5 * 7 + 6 = 41 px, about 25 s of a 600 s row.
            if (widthPx < characterPx * static_cast<double>(displayWidth(name)) + 6) continue;
            svg += textElement((rows[r].xAt(from) + rows[r].xAt(to)) / 2, laneTop(r) + 13, "segment-label", name,
                               "middle");
        }
    }
    svg += "</g>\n";
    svg += ticks(rows, firstRowTop, durationSeconds);
    svg += "</g>\n";
    // The top of the lane after the last, less the gap before it, which leaves room for the last
    // row's ticks: one row gives 48 + 82 - 8 = 122.
    panel.heightPx = laneTop(rows.size()) - rowGapPx;
    return panel;
}

// Stacks the panels by moving each down to the running height. Two panels of 122 px start at 12
// and 158, and the page is 304 px high.
std::string plotPage(const std::vector<PlotPanel>& panels) {
    double heightPx = panelGapPx / 2;
    std::string body;
    for (const PlotPanel& panel : panels) {
        body += "<g transform=\"translate(0," + number(heightPx) + ")\">\n" + panel.svg + "</g>\n";
        heightPx += panel.heightPx + panelGapPx;
    }
    // The header comes last because it needs the final height. The hatch is defined once here
    // under the id that panels refer to, so a panel needs this page around it to show its
    // silences.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           number(pageWidthPx) + "\" height=\"" + number(heightPx) + "\" viewBox=\"0 0 " + number(pageWidthPx) + " " +
           number(heightPx) + "\" font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"" + number(fontPx) +
           "\">\n"
           "<style>.file-name{font-weight:bold;font-size:14px}.summary{font-weight:normal;fill:#444}"
           ".segment-label{fill:#222;paint-order:stroke;stroke:white;stroke-width:3px}.tick-text,.row-start{fill:#555;"
           "font-size:10px}"
           ".axis,.tick{stroke:#888;stroke-width:1}</style>\n"
           "<defs><pattern id=\"silence\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"white\"/>"
           "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"" +
           std::string(silenceColour) +
           "\" stroke-width=\"2\"/></pattern></defs>\n"
           "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n" +
           body + "</svg>\n";
}

}  // namespace instrument_classify
