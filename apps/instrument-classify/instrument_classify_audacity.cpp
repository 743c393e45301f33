#include "instrument_classify_audacity.h"

#include <algorithm>
#include <cstdio>

namespace instrument_classify {

std::string formatAudacityLabels(const std::vector<Segment>& segments) {
    std::string text;
    for (const Segment& run : mergeSegments(segments)) {
        if (run.silence) continue;
        std::string label = run.label;
        std::replace_if(
            label.begin(), label.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
        char times[64];
        std::snprintf(times, sizeof times, "%.6f\t%.6f\t", run.startSeconds, run.endSeconds);
        text += times + label + "\n";
    }
    return text;
}

}  // namespace instrument_classify
