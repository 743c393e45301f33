// The waveform envelope of an audio file for its picture: the file decoded as the
// classifier decodes it (16 kHz mono), reduced to its peaks. Reads the file itself, so
// it lives beside main() rather than in the FFmpeg-free library.
#pragma once

#include <cstdint>
#include <string>

#include "instrument_classify_plot.h"

namespace instrument_classify {

// How long a stretch each envelope peak covers.
inline constexpr double envelopeBinSeconds = 0.01;

// The largest |sample| of every envelopeBinSeconds of `path`, in the file's own time
// (what silence removal took out is 0). A decoded signal longer than
// `heldSignalLimitBytes` is read twice, as the classifier reads it, so memory does
// not grow with the file's length. Throws what the classifier's reading throws.
Envelope readEnvelope(const std::string& path, int64_t heldSignalLimitBytes);

}  // namespace instrument_classify
