// Timeline pictures of instrument-classify: one SVG page with a panel per file. A
// panel shows the file's name and answer, a legend of the labels heard, and the
// waveform's envelope in the file's own time with each segment coloured by its label
// (a tinted band behind, the envelope in full colour) and silences grey, over time
// ticks. A long file wraps into rows, so that a 10-s chunk keeps a readable width: up
// to 10 minutes on one row, a 2-hour file in 12 rows of 10 minutes.
//
// The drawing carries what it shows for programs too: every segment of --json's
// "segments" is one <g class="segment"> with data-label, data-start and data-end
// (seconds) and its colour as fill, in time order (a multi-label model's also with
// data-instruments, its families present joined by ';' as in --csv); the legend's entries are
// <g class="legend-item" data-label=...> with a swatch of the same colour.
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "instrument_classify_format.h"

namespace instrument_classify {

// A waveform reduced to what a picture needs: the largest |sample| (full scale 1) of
// each stretch of binSeconds, from the file's start.
struct Envelope {
    double binSeconds = 0.01;
    std::vector<float> peaks;
};

// The colour of a label, "#rrggbb": the twelve instrument families of the default
// model have fixed colours told apart at a glance; any other label takes a colour of
// the same palette by its place in `labels` (the model's label order), so a run's
// colours never depend on which files it saw.
std::string labelColour(const std::string& label, const std::vector<std::string>& labels);

// How silence is drawn.
inline constexpr const char* silenceColour = "#c8c8c8";
// How sound is drawn where a multi-label model finds no family present.
inline constexpr const char* noInstrumentColour = "#8c8c8c";

// One file's drawing, to be stacked on a page.
struct PlotPanel {
    std::string svg;  // an SVG group whose drawing starts at y = 0
    double heightPx = 0;
};

// The panel of one outcome: for a failed file its name and error; for a file without
// sound its envelope and "no sound in file"; otherwise the timeline of its segments.
// `envelope` may be empty (no waveform drawn).
PlotPanel plotPanel(const FileOutcome& outcome, const Envelope& envelope, const std::vector<std::string>& labels);

// The SVG document: the panels one below the other, in order.
std::string plotPage(const std::vector<PlotPanel>& panels);

}  // namespace instrument_classify
