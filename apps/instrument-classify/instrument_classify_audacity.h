// Audacity label tracks of instrument-classify: a file's timeline as the text that
// Audacity's File > Import > Labels reads, and where each file's track goes. Pure
// functions; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "instrument_classify_format.h"

namespace instrument_classify {

// One line per run of consecutive sound segments with one label, or one set of
// families (mergeSegments): start TAB end TAB label LF, the label being the families
// present joined by ", " (noInstrumentText for none) for a multi-label model's
// segments; times in seconds with six decimals as Audacity writes them. Silences are left out: a label track marks what
// is heard. Tabs, CR and LF in a label become spaces, so each label stays one field of one line.
std::string formatAudacityLabels(const std::vector<Segment>& segments);

// The label track of each of `files` (in their order) for --audacity TARGET: TARGET
// itself for a run of one file (none for no file) when TARGET is not a folder (`targetIsFolder`: it is
// one, or its name ends in '/'); otherwise TARGET/<file name without extension>.txt,
// beside which Audacity finds it by name. Throws UsageError (instrument_classify_args.h)
// for several files and a TARGET that is no folder, and for two files whose tracks
// would have one name.
std::vector<std::string> audacityTrackPaths(const std::vector<std::string>& files, const std::string& target,
                                            bool targetIsFolder);

}  // namespace instrument_classify
