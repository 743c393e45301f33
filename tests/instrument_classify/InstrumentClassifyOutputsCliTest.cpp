// The built instrument-classify's pictures, label tracks and exit statuses, end to
// end on generated audio and tiny TorchScript models: the SVG read back and held
// against --segments --json of the same run, the Audacity track round-tripped, each
// exit status from a run that earns it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "instrument_classify_args.h"
#include "instrument_classify_plot.h"
#include "support/AudioFiles.h"
#include "support/ServiceProcess.h"
#include "support/TempFiles.h"
#include "support/TestModels.h"
#include "support/XmlTree.h"

namespace fs = std::filesystem;
namespace ic = instrument_classify;
using coreml::testing::TempDir;
using coreml::testing::XmlElement;
using nlohmann::json;

namespace {

// The generator and the WAV writer both get this rate; if they differed, the file would play at
// another speed and the passage times in seconds would shift.
constexpr int rate = 16000;
// Order matters: position 0 names the first score the model returns and position 1 the second. It
// is also the order in which the two tones are heard, which the picture test relies on.
const std::vector<std::string> setLabels = {"drums", "strings"};

// Reads in binary so that bytes arrive without newline translation. A file that cannot be opened
// comes back as an empty string, not as an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the built executable as a separate process, so a test sees its exit status, standard output
// and standard error and never calls into its code.
coreml::testing::ProcessResult runTool(const std::vector<std::string>& args) {
    return coreml::testing::runProcess(INSTRUMENT_CLASSIFY_EXE, args, "");
}

// Silence 0-20 s, a low tone ("drums") 20-40 s, silence 40-80 s, a high tone
// ("strings") 80-120 s, and a model that tells the tones apart by their bands.
class SetOfTwo : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = (dir_ / "set.wav").string();
        coreml::testing::writeWav(file_, coreml::testing::silenceLowSilenceHigh(rate), 1, rate);
        // The last axis is split at bin 64: the mean below it is the first score and the mean from
        // it upward the second, matching the order of setLabels. Swapping either one alone would
        // exchange drums and strings.
        model_ = coreml::testing::writeModelDir(
            "def forward(self, x):\n    return torch.stack([x[0, :, :64].mean(), x[0, :, 64:].mean()])", setLabels);
    }

    // The "segments" of one --json --segments run that also wrote `extra` outputs.
    json segmentsOfRun(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--model", model_, "--json", "--segments"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(file_);
        const coreml::testing::ProcessResult run = runTool(args);
        // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one. After a failed run the parse below may throw, which gtest
        // also reports as a failure.
        EXPECT_EQ(run.exitStatus, ic::exitClassified) << run.standardError;
        return json::parse(run.standardOutput).at("segments");
    }

    TempDir dir_;
    std::string file_;
    std::string model_;
};

// Padding both sides with spaces matches whole class names only: " segment-label " does not
// contain " segment ", so asking for segments does not pick up their captions.
bool hasClass(const XmlElement& element, const std::string& name) {
    return (" " + element.attribute("class") + " ").find(" " + name + " ") != std::string::npos;
}

// The pointers lead into the tree under root, so that tree must outlive the result.
std::vector<const XmlElement*> withClass(const XmlElement& root, const std::string& name) {
    return root.findAll([&](const XmlElement& element) { return hasClass(element, name); });
}

// The points of an SVG path of straight lines ("M x,y x,y ... Z").
std::vector<std::pair<double, double>> pathPoints(std::string path) {
    // Turns command letters and commas into blanks so that stream extraction sees bare numbers: "M
    // 0,5 10,7 Z" yields (0,5) and (10,7).
    std::replace_if(
        path.begin(), path.end(), [](char c) { return c == 'M' || c == 'Z' || c == ','; }, ' ');
    std::istringstream in(path);
    std::vector<std::pair<double, double>> points;
    // Stops at the first thing that is not a number, so any other command letter would cut the
    // list short, and a lone x at the end is dropped.
    for (double x = 0, y = 0; in >> x >> y;) points.emplace_back(x, y);
    return points;
}

TEST_F(SetOfTwo, ThePictureDrawsTheSegmentsOfJson) {
    const fs::path svgPath = dir_ / "set.svg";
    // The picture and the JSON come from one run, so a difference between them cannot come from
    // classifying twice.
    const json segments = segmentsOfRun({"--plot", svgPath.string()});
    const XmlElement svg = coreml::testing::parseXml(readFile(svgPath));
    ASSERT_EQ(svg.name, "svg");

    const std::vector<const XmlElement*> drawn = withClass(svg, "segment");
    // Must stop the test on a mismatch, since the loop indexes the JSON segments by the position
    // of the drawn ones.
    ASSERT_EQ(drawn.size(), segments.size()) << segments.dump();
    std::vector<std::string> heard;
    for (size_t i = 0; i < drawn.size(); ++i) {
        const json& segment = segments[i];
        const std::string label = segment["label"];
        SCOPED_TRACE(segment.dump());
        EXPECT_EQ(drawn[i]->attribute("data-label"), label);
        EXPECT_NEAR(std::stod(drawn[i]->attribute("data-start")), segment["start"].get<double>(), 1e-6);
        EXPECT_NEAR(std::stod(drawn[i]->attribute("data-end")), segment["end"].get<double>(), 1e-6);
        const bool isSilence = label == ic::silenceLabel;
        EXPECT_EQ(hasClass(*drawn[i], "silence"), isSilence);
        EXPECT_EQ(drawn[i]->attribute("fill"), isSilence ? ic::silenceColour : ic::labelColour(label, setLabels));
        // Keeps each label once, in order of first appearance, because a passage may be split into
        // several segments: silence, drums, drums, silence, strings gives drums, strings.
        if (!isSilence && std::find(heard.begin(), heard.end(), label) == heard.end()) heard.push_back(label);
    }
    EXPECT_EQ(heard, setLabels);  // the test's set is heard: drums, then strings

    // The legend: each label heard, in the segments' colour, and silence.
    std::vector<std::string> legendLabels;
    for (const XmlElement* item : withClass(svg, "legend-item")) {
        const std::string label = item->attribute("data-label");
        legendLabels.push_back(label);
        // The item's first child is taken to be its colour swatch, so the legend must keep drawing
        // that before anything else.
        EXPECT_EQ(item->children.at(0).attribute("fill"),
                  label == ic::silenceLabel ? ic::silenceColour : ic::labelColour(label, setLabels));
    }
    EXPECT_EQ(legendLabels, (std::vector<std::string>{"drums", "strings", ic::silenceLabel}));
    // Each passage carries its name; the page names the file.
    std::vector<std::string> names;
    for (const XmlElement* text : withClass(svg, "segment-label")) names.push_back(text->text);
    // Exactly four names, one for each passage of the audio, while the number of segments is only
    // compared with the JSON.
    EXPECT_EQ(names, (std::vector<std::string>{"silence", "drums", "silence", "strings"}));
    EXPECT_EQ(withClass(svg, "file").at(0)->attribute("data-file"), file_);

    // The waveform lies where its sound is in the file: flat inside the silences,
    // half the lane's height (the tones' amplitude) inside the passages.
    const XmlElement* envelope = withClass(svg, "envelope").at(0)->children.empty()
                                     ? nullptr
                                     : &withClass(svg, "envelope").at(0)->children.at(0);
    // An envelope group without children gives null, and the next line dereferences the pointer.
    ASSERT_NE(envelope, nullptr);
    const std::vector<std::pair<double, double>> points = pathPoints(envelope->attribute("d"));
    for (const XmlElement* segment : drawn) {
        // The band's rectangle gives the segment's place in drawing units, the same units as the
        // waveform's points, so the two can be compared without converting from seconds.
        const XmlElement& band = *withClass(*segment, "band").at(0);
        const double x = std::stod(band.attribute("x"));
        const double width = std::stod(band.attribute("width"));
        if (width < 20) continue;  // a sliver at a chunk's edge
        // The waveform swings around the middle of the band: with y 40 and height 100 the middle
        // is 90 and the half height 50.
        const double mid = std::stod(band.attribute("y")) + std::stod(band.attribute("height")) / 2;
        const double halfHeight = std::stod(band.attribute("height")) / 2;
        double widest = 0;
        size_t inside = 0;
        for (const auto& [px, py] : points) {
            // Leaves out a tenth of the width at each end, where a neighbouring passage could
            // reach in: for x 100 and width 200, points from 120 to 280 count.
            if (px < x + 0.1 * width || px > x + 0.9 * width) continue;
            widest = std::max(widest, std::fabs(py - mid));
            ++inside;
        }
        SCOPED_TRACE(segment->attribute("data-label") + " at " + segment->attribute("data-start"));
        // Without enough points, widest would stay 0 and the silence check would pass on nothing.
        EXPECT_GT(inside, 10u);
        if (hasClass(*segment, "silence")) {
            EXPECT_LT(widest, 0.5);
        } else {
            // Half the lane with a tenth of its half height either way: for a half height of 50,
            // the furthest point must lie between 20 and 30 from the middle.
            EXPECT_GT(widest, 0.4 * halfHeight);
            EXPECT_LT(widest, 0.6 * halfHeight);
        }
    }
}

TEST_F(SetOfTwo, TheAudacityTrackRoundTripsTheSegmentsOfJson) {
    const fs::path labelPath = dir_ / "labels.txt";
    const json segments = segmentsOfRun({"--audacity", labelPath.string()});

    // What the track should hold: the runs of one label, silences left out.
    struct Label {
        double startSeconds;
        double endSeconds;
        std::string label;
    };
    std::vector<Label> expected;
    std::string previous;
    for (const json& segment : segments) {
        const std::string label = segment["label"];
        // Touching segments of one label become a single entry: drums 20-30 and drums 30-40 give
        // 20-40. A match with the previous label means an entry was already pushed, so back() has
        // something to return.
        if (label != ic::silenceLabel && label == previous) {
            expected.back().endSeconds = segment["end"];
        } else if (label != ic::silenceLabel) {
            expected.push_back({segment["start"], segment["end"], label});
        }
        // Updated for silences too, so the same label on both sides of a silence starts a new
        // entry instead of bridging the gap.
        previous = label;
    }
    ASSERT_EQ(expected.size(), 2u) << segments.dump();

    const std::vector<std::string> lines = coreml::testing::splitLines(readFile(labelPath));
    // The loop indexes expected by line number, so the counts have to agree first.
    ASSERT_EQ(lines.size(), expected.size()) << readFile(labelPath);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::istringstream fields(lines[i]);
        std::string start, end, label;
        // The first two fields end at a tab and the third takes the rest of the line, so a label
        // may contain spaces.
        ASSERT_TRUE(std::getline(fields, start, '\t') && std::getline(fields, end, '\t') &&
                    std::getline(fields, label));
        EXPECT_NEAR(std::stod(start), expected[i].startSeconds, 1e-6);
        EXPECT_NEAR(std::stod(end), expected[i].endSeconds, 1e-6);
        EXPECT_EQ(label, expected[i].label);
    }
}

// With several files, each gets its own track in a folder, the same as a run of its own.
TEST_F(SetOfTwo, SeveralFilesGetATrackEachInAFolder) {
    const fs::path single = dir_ / "single.txt";
    segmentsOfRun({"--audacity", single.string()});
    const std::string other = (dir_ / "other.wav").string();
    // A byte-for-byte copy under another name has to produce the same track, so one single-file
    // run serves as the reference for both.
    fs::copy_file(file_, other);
    const std::string missing = (dir_ / "missing.wav").string();
    // Not created here, so the run itself has to make the folder.
    const fs::path folder = dir_ / "tracks";
    const coreml::testing::ProcessResult run =
        runTool({"--model", model_, "--audacity", folder.string() + "/", file_, other, missing});
    // One unreadable input sets the exit status, yet the tracks of the other two files must still
    // be written.
    EXPECT_EQ(run.exitStatus, ic::exitFilesFailed) << run.standardError;
    // The track takes the audio file's name with its extension replaced: set.wav becomes set.txt.
    EXPECT_EQ(readFile(folder / "set.txt"), readFile(single));
    EXPECT_EQ(readFile(folder / "other.txt"), readFile(single));
    EXPECT_FALSE(fs::exists(folder / "missing.txt"));  // a file that failed gets no track
}

TEST_F(SetOfTwo, ExitStatusTellsFilesFromModelFromUsage) {
    const std::string missing = (dir_ / "missing.wav").string();
    const fs::path brokenModel = dir_ / "broken-model";
    fs::create_directories(brokenModel);
    // The folder and its files exist, so this case gets past the folder lookup and fails on
    // loading, which keeps it apart from the missing folder case.
    coreml::testing::writeTextFile(brokenModel / "model.pt", "not a TorchScript archive");
    coreml::testing::writeTextFile(brokenModel / "labels.txt", "a\nb\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitStatus;
        std::string errContains;
        bool rows;  // whether result rows reach stdout
    };
    // In the two-file label track case the second path does not exist, yet the usage status is
    // expected: the arguments must be rejected before a missing file can count as a failure.
    const Case cases[] = {
        {"all classified", {"--model", model_, file_}, ic::exitClassified, "", true},
        {"a file failed", {"--model", model_, file_, missing}, ic::exitFilesFailed, "1 of 2 files failed", true},
        {"a picture that cannot be written",
         {"--model", model_, "--plot", (dir_ / "no-folder" / "x.svg").string(), file_},
         ic::exitFilesFailed,
         "cannot write " + (dir_ / "no-folder" / "x.svg").string() + ": No such file or directory",
         false},
        {"usage", {"--model", model_, "--top", "0", file_}, ic::exitUsage, "--top needs a whole number", false},
        {"a label track of two files",
         {"--model", model_, "--audacity", (dir_ / "l.txt").string(), file_, file_ + "x"},
         ic::exitUsage,
         "holds one file's labels and this run has 2 files",
         false},
        {"the model is missing",
         {"--model", (dir_ / "none").string(), file_},
         ic::exitModelFailed,
         "model folder not found",
         false},
        {"the model cannot be loaded",
         {"--model", brokenModel.string(), file_},
         ic::exitModelFailed,
         "cannot load the model",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const coreml::testing::ProcessResult run = runTool(c.args);
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.standardError;
        EXPECT_NE(run.standardError.find(c.errContains), std::string::npos) << run.standardError;
        // Rows are still expected when one of two files fails, but none when the picture cannot be
        // written, although both cases share an exit status.
        EXPECT_EQ(!run.standardOutput.empty(), c.rows) << run.standardOutput;
    }
}

}  // namespace
