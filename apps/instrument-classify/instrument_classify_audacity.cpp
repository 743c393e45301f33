/*
 * Turns a timeline into label text and settles where each file's label track goes. Neither
 * function writes a file, and audacityTrackPaths throws before returning any path when two files
 * would share one.
 */
#include "instrument_classify_audacity.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "instrument_classify_args.h"

namespace instrument_classify {

std::string formatAudacityLabels(const std::vector<Segment>& segments) {
    std::string text;
    for (const Segment& run : mergeSegments(segments)) {
        if (run.silence) continue;
        std::string label = run.instruments ? instrumentNames(*run.instruments) : run.label;
        std::replace_if(
            label.begin(), label.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
        char times[64];
        // Times 12.5 and 13 give 20 characters, tabs included; snprintf cuts longer text at the
        // buffer instead of running past it.
        std::snprintf(times, sizeof times, "%.6f\t%.6f\t", run.startSeconds, run.endSeconds);
        text += times + label + "\n";
    }
    return text;
}

std::vector<std::string> audacityTrackPaths(const std::vector<std::string>& files, const std::string& target,
                                            bool targetIsFolder) {
    if (!targetIsFolder) {
        if (files.empty()) return {};
        if (files.size() > 1) {
            throw UsageError("--audacity " + target + " holds one file's labels and this run has " +
                             std::to_string(files.size()) + " files: name a folder (ending in '/') for a track each");
        }
        return {target};
    }
    std::vector<std::string> paths;
    std::map<std::string, std::string> fileByTrack;
    for (const std::string& file : files) {
        const std::string track =
            (std::filesystem::path(target) / std::filesystem::path(file).stem()).string() + ".txt";
        // emplace leaves an existing entry alone, so on a clash place->second is the earlier file.
        // With the folder "out", "a/x.wav" and "b/x.mp3" both lead to "out/x.txt", and the message
        // can name both.
        const auto [place, added] = fileByTrack.emplace(track, file);
        if (!added) throw UsageError("--audacity: " + place->second + " and " + file + " would both write " + track);
        paths.push_back(track);
    }
    return paths;
}

}  // namespace instrument_classify
