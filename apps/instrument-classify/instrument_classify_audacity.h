// Audacity label tracks of instrument-classify: a file's timeline as the text that
// Audacity's File > Import > Labels reads. Pure function; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "instrument_classify_format.h"

namespace instrument_classify {

// One line per run of consecutive sound segments with one label (mergeSegments):
// start TAB end TAB label LF, times in seconds with six decimals as Audacity writes
// them. Silences are left out: a label track marks what is heard. Tabs, CR and LF in a
// label become spaces, so each label stays one field of one line.
std::string formatAudacityLabels(const std::vector<Segment>& segments);

}  // namespace instrument_classify
