// Timeline pictures and Audacity label tracks of instrument-classify, from hand-made
// outcomes: what the SVG holds (read back with an XML reader), how long files wrap
// into rows, colours, names that need escaping, and the label track's lines; and the
// options that ask for them.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "instrument_classify_args.h"
#include "instrument_classify_audacity.h"
#include "instrument_classify_plot.h"
#include "support/XmlTree.h"

namespace ic = instrument_classify;
using coreml::testing::parseXml;
using coreml::testing::XmlElement;

namespace {

// Outcomes and segments are built by hand, handed to plotPanel and plotPage, and the page text is
// parsed back into a tree that the tests query by class name and data attributes. The small
// builders make the input and pageOf runs the whole drawing path for the common case. The Audacity
// tests skip the tree and compare plain strings or paths, and the option tests feed argument lists
// to parseArguments. The label list below is shared and never changed; its order is the model's
// order, which the legend has to follow.
const std::vector<std::string> familyLabels = {"keyboard", "mallet", "organ", "reed",  "guitar", "bass",
                                               "strings",  "vocal",  "brass", "flute", "synth",  "drums"};

// Leaves `instruments` at its default, which makes this a single-label segment; the multi-label
// tests assign that field afterwards.
ic::Segment sound(double start, double end, const std::string& label, double confidence = 0.9) {
    return ic::Segment{start, end, label, confidence, false};
}

// Carries both the silence label and the silence flag, since the tests check the two separately.
ic::Segment silence(double start, double end) { return ic::Segment{start, end, ic::silenceLabel, 0, true}; }

// The file's own result is fixed at drums with 0.8, whatever the segments say, so a test that
// needs another file-level answer has to set it on the returned outcome.
ic::FileOutcome classified(const std::string& file, double audioSeconds, std::vector<ic::Segment> segments) {
    ic::FileOutcome outcome;
    outcome.file = file;
    outcome.ok = true;
    outcome.result.label = "drums";
    outcome.result.confidence = 0.8;
    outcome.audioSeconds = audioSeconds;
    outcome.segments = std::move(segments);
    return outcome;
}

// A steady envelope at half scale over `seconds`.
ic::Envelope halfScale(double seconds) {
    ic::Envelope envelope;
    // The cast drops a last, partly filled bin, so the envelope may end up to one bin before
    // `seconds`. The bin length is the one Envelope itself starts with.
    envelope.peaks.assign(static_cast<size_t>(seconds / envelope.binSeconds), 0.5f);
    return envelope;
}

// Matches whole class names only. The spaces put round both strings make "segment silence" match
// "silence", while "segment-label" does not match "segment".
bool hasClass(const XmlElement& element, const std::string& name) {
    const std::string classes = " " + element.attribute("class") + " ";
    return classes.find(" " + name + " ") != std::string::npos;
}

// The pointers lead into `root`'s tree, so the parsed page must stay in a variable for as long as
// they are used. The tests also rely on the matches coming in document order.
std::vector<const XmlElement*> withClass(const XmlElement& root, const std::string& name) {
    return root.findAll([&](const XmlElement& element) { return hasClass(element, name); });
}

// Gives every outcome the same envelope and the family list as label order. A page that needs
// other labels or a panel without an envelope has to be put together by the test itself.
XmlElement pageOf(const std::vector<ic::FileOutcome>& outcomes, const ic::Envelope& envelope) {
    std::vector<ic::PlotPanel> panels;
    for (const ic::FileOutcome& outcome : outcomes) panels.push_back(ic::plotPanel(outcome, envelope, familyLabels));
    return parseXml(ic::plotPage(panels));
}

TEST(Plot, EverySegmentIsDrawnInOrderInItsLabelsColour) {
    // The two drum segments touch at 30 s, which separates what is drawn from what is named: five
    // segments must be drawn, but only four names written. The strings' low confidence of 0.2 must
    // not change their colour.
    const std::vector<ic::Segment> segments = {silence(0, 20), sound(20, 30, "drums"), sound(30, 40, "drums"),
                                               silence(40, 80), sound(80, 120, "strings", 0.2)};
    const XmlElement svg = pageOf({classified("set.wav", 120, segments)}, halfScale(120));
    ASSERT_EQ(svg.name, "svg");

    const std::vector<const XmlElement*> drawn = withClass(svg, "segment");
    // An assertion that stops the test, because the loop below indexes `drawn` by the segments'
    // positions.
    ASSERT_EQ(drawn.size(), segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(drawn[i]->attribute("data-label"), segments[i].label);
        // The times come back as decimal text, hence a tolerance instead of equality; a missing
        // attribute makes stod throw and fails the test.
        EXPECT_NEAR(std::stod(drawn[i]->attribute("data-start")), segments[i].startSeconds, 1e-6);
        EXPECT_NEAR(std::stod(drawn[i]->attribute("data-end")), segments[i].endSeconds, 1e-6);
        EXPECT_EQ(hasClass(*drawn[i], "silence"), segments[i].silence);
        EXPECT_EQ(drawn[i]->attribute("fill"),
                  segments[i].silence ? ic::silenceColour : ic::labelColour(segments[i].label, familyLabels));
        // One band per row it crosses (a single row here), and a waveform over sound.
        EXPECT_EQ(withClass(*drawn[i], "band").size(), 1u);
        // The envelope spans all 120 s, so each sounding segment has peaks to draw.
        EXPECT_EQ(withClass(*drawn[i], "wave").size(), segments[i].silence ? 0u : 1u);
    }

    // The legend names each label heard once, with the segments' colour, then silence.
    const std::vector<const XmlElement*> legend = withClass(svg, "legend-item");
    ASSERT_EQ(legend.size(), 3u);
    EXPECT_EQ(legend[0]->attribute("data-label"), "strings");  // the model's order
    EXPECT_EQ(legend[1]->attribute("data-label"), "drums");
    EXPECT_EQ(legend[2]->attribute("data-label"), ic::silenceLabel);
    for (const XmlElement* item : legend) {
        const std::string label = item->attribute("data-label");
        const std::string expected =
            label == ic::silenceLabel ? ic::silenceColour : ic::labelColour(label, familyLabels);
        // The item's first child has to be the element that shows the colour; a legend item that
        // puts its text first would fail here.
        EXPECT_EQ(item->children.at(0).attribute("fill"), expected) << label;
    }
    // Times are summed per label: 20 to 30 s and 30 to 40 s make 0:20.
    EXPECT_NE(legend[1]->allText().find("drums 0:20"), std::string::npos) << legend[1]->allText();

    // Consecutive segments of one label carry one name.
    std::vector<std::string> names;
    for (const XmlElement* text : withClass(svg, "segment-label")) names.push_back(text->text);
    // The drums at 20 to 30 s and 30 to 40 s share one name. The two silences keep one each,
    // because sound lies between them.
    EXPECT_EQ(names, (std::vector<std::string>{"silence", "drums", "silence", "strings"}));
    EXPECT_NE(withClass(svg, "file-name").at(0)->allText().find("set.wav"), std::string::npos);
}

// A multi-label model's segments show every family present: the band striped, a
// stripe per family, most likely on top; runs of one set named by it; sound where no
// family is present in a colour of its own.
TEST(Plot, MultiLabelSegmentsShowTheirFamilies) {
    // The first two segments will hold the same set of families in opposite order of likelihood.
    // The third is sound labelled "flute", but its set is present and empty, so neither that
    // label's colour nor its name may show. The silence gets no set at all.
    std::vector<ic::Segment> segments = {sound(0, 10, "drums"), sound(10, 20, "bass"), sound(20, 30, "flute", 0.2),
                                         silence(30, 40)};
    segments[0].instruments = ic::Instruments{{"drums", 0.9}, {"bass", 0.7}};
    segments[1].instruments = ic::Instruments{{"bass", 0.8}, {"drums", 0.6}};
    segments[2].instruments = ic::Instruments{};
    ic::FileOutcome outcome = classified("band.wav", 40, segments);
    outcome.instruments = ic::Instruments{{"drums", 0.85}, {"bass", 0.7}};
    const XmlElement svg = pageOf({outcome}, halfScale(40));

    const std::string drums = ic::labelColour("drums", familyLabels);
    const std::string bass = ic::labelColour("bass", familyLabels);
    struct Expected {
        std::string fill, instruments;
        std::vector<std::string> stripes;  // the bands' own fills, top first
    };
    // Each segment's own fill is the colour of its likeliest family, while its stripes follow the
    // order of its set, so the first two rows mirror each other. The silent band's fill refers to
    // an element of the page with the id "silence", and the plain silence colour stays on the
    // segment.
    const std::vector<Expected> expected = {{drums, "drums;bass", {drums, bass}},
                                            {bass, "bass;drums", {bass, drums}},
                                            {ic::noInstrumentColour, "", {""}},
                                            {ic::silenceColour, "", {"url(#silence)"}}};
    const std::vector<const XmlElement*> drawn = withClass(svg, "segment");
    ASSERT_EQ(drawn.size(), expected.size());
    // The last segment is silent and has a single band, so that band's height is the full lane
    // height against which the stripes are measured.
    const double laneHeightPx = std::stod(withClass(*drawn.back(), "band").at(0)->attribute("height"));
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(drawn[i]->attribute("data-label"), segments[i].label);
        EXPECT_EQ(drawn[i]->attribute("fill"), expected[i].fill);
        EXPECT_EQ(drawn[i]->attribute("data-instruments"), expected[i].instruments);
        const std::vector<const XmlElement*> bands = withClass(*drawn[i], "band");
        ASSERT_EQ(bands.size(), expected[i].stripes.size());
        double heightPx = 0;
        for (size_t b = 0; b < bands.size(); ++b) {
            EXPECT_EQ(bands[b]->attribute("fill"), expected[i].stripes[b]);
            heightPx += std::stod(bands[b]->attribute("height"));
        }
        // Two stripes must add up to the height of one undivided band; the tolerance leaves room
        // for heights rounded when written as text.
        EXPECT_NEAR(heightPx, laneHeightPx, 0.2);  // the stripes fill the lane
    }
    // Inside a segment the confidences are whole percentages, 0.9 giving 90%, whereas the file's
    // summary further down has one decimal.
    EXPECT_NE(drawn[0]->allText().find("drums 90%, bass 70%"), std::string::npos) << drawn[0]->allText();

    std::vector<std::string> names;
    for (const XmlElement* text : withClass(svg, "segment-label")) names.push_back(text->text);
    // Four segments give three names: the first two hold the same set, so they form one run, named
    // in the order of its first segment.
    EXPECT_EQ(names, (std::vector<std::string>{"drums, bass", ic::noInstrumentText, "silence"}));
    // The legend: each family for as long as it is present.
    std::vector<std::string> legend;
    for (const XmlElement* item : withClass(svg, "legend-item")) {
        // Cuts the label and the space after it from the visible text, leaving the time: for "bass
        // 0:20" the cut is at position 5. The label is then taken from the data attribute, so the
        // comparison covers both. A text shorter than its label makes substr throw.
        legend.push_back(item->attribute("data-label") + " " +
                         withClass(*item, "legend-text").at(0)->text.substr(item->attribute("data-label").size() + 1));
    }
    // Drums and bass are both present from 0 to 20 s, so each gets the full 0:20, and the legend's
    // times add up to 60 s for a file of 40 s. Bass comes first because it precedes drums in the
    // model's order.
    EXPECT_EQ(legend, (std::vector<std::string>{"bass 0:20", "drums 0:20", std::string(ic::noInstrumentText) + " 0:10",
                                                "silence 0:10"}));
    EXPECT_NE(withClass(svg, "summary").at(0)->allText().find("drums 85.0%, bass 70.0%"), std::string::npos);
}

// A long file wraps into rows, so that a 10-s chunk keeps a width that can be seen.
TEST(Plot, LongFilesWrapIntoRows) {
    struct Case {
        const char* name;
        double audioSeconds;
        size_t rows;
    };
    // The counts fit rows of 600 s up to two hours, as 7200 / 600 = 12, and rows of 3600 s at ten
    // hours, as 36000 / 3600 = 10. Row length therefore has to grow with very long files, and 600
    // s itself must still fit one row.
    const Case cases[] = {
        {"one minute", 60, 1},   {"ten minutes", 600, 1},  {"eleven minutes", 660, 2},
        {"two hours", 7200, 12}, {"ten hours", 36000, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 10-s chunks, drums and bass by turns.
        std::vector<ic::Segment> segments;
        // Alternating labels keep neighbouring chunks from forming one run. One minute gives 6
        // chunks and ten hours 3600; the minimum would clip a last chunk that ran past the end of
        // the audio.
        for (int chunk = 0; chunk * 10 < c.audioSeconds; ++chunk) {
            segments.push_back(
                sound(chunk * 10, std::min(chunk * 10 + 10.0, c.audioSeconds), chunk % 2 == 0 ? "drums" : "bass"));
        }
        const XmlElement svg = pageOf({classified("long.mp3", c.audioSeconds, segments)}, halfScale(c.audioSeconds));
        EXPECT_EQ(withClass(svg, "axis").size(), c.rows);
        // Wrapping must not multiply the segments: one that crosses a row's end may gain a band
        // but remains a single element.
        EXPECT_EQ(withClass(svg, "segment").size(), segments.size());
        // Starts above any real width, so the first band replaces it.
        double narrowestPx = 1e9;
        for (const XmlElement* band : withClass(svg, "band")) {
            const double x = std::stod(band->attribute("x"));
            const double width = std::stod(band->attribute("width"));
            EXPECT_GE(x, 0.0);
            // No band may run past the page's right edge, which is what a segment left unsplit at
            // a row's end would do.
            EXPECT_LE(x + width, std::stod(svg.attribute("width")) + 1e-6);
            narrowestPx = std::min(narrowestPx, width);
        }
        // Ten hours is exempt: with an hour to a row, a 10-s chunk is 1/360 of the row instead of
        // 1/60.
        if (c.audioSeconds <= 7200) {
            EXPECT_GE(narrowestPx, 15.0);  // a 10-s chunk at two hours
        }
    }
}

TEST(Plot, FailuresNamesAndLabelsOutsideThePalette) {
    ic::FileOutcome failed;
    failed.file = "a <b> & \"c\".wav";
    failed.error = "file-missing";
    // The name holds a control character, which XML 1.0 forbids, and a byte that cannot occur in
    // UTF-8. The first must come out as a question mark, the second as U+FFFD, whose UTF-8 bytes
    // are EF BF BD.
    ic::FileOutcome quiet = classified("quiet\x01\xff.wav", 2, {silence(0, 2)});
    // The outcome still holds a silent segment, so the flag alone has to keep the panel from
    // drawing it.
    quiet.noSound = true;
    const std::vector<std::string> ownLabels = {"cello", "kazoo"};
    // The panels are made one by one because the third has a label list of its own; one page can
    // mix panels of different models. All three do without an envelope.
    std::vector<ic::PlotPanel> panels = {
        ic::plotPanel(failed, {}, familyLabels), ic::plotPanel(quiet, {}, familyLabels),
        ic::plotPanel(classified("own.wav", 20, {sound(0, 10, "cello"), sound(10, 20, "kazoo")}), {}, ownLabels)};
    const XmlElement svg = parseXml(ic::plotPage(panels));  // throws on a name escaped wrongly
    const std::vector<const XmlElement*> files = withClass(svg, "file");
    ASSERT_EQ(files.size(), 3u);
    // The reader undoes the escaping, so the attribute must equal the raw name, with its quotes,
    // ampersand and angle brackets.
    EXPECT_EQ(files[0]->attribute("data-file"), failed.file);
    EXPECT_NE(files[0]->allText().find("error: file not found"), std::string::npos) << files[0]->allText();
    EXPECT_EQ(withClass(*files[0], "segment").size(), 0u);
    // Control characters and broken UTF-8 do not reach the XML; no sound, no segments.
    EXPECT_EQ(files[1]->attribute("data-file"), "quiet?\xEF\xBF\xBD.wav");
    EXPECT_NE(files[1]->allText().find("no sound in file"), std::string::npos);
    EXPECT_EQ(withClass(*files[1], "segment").size(), 0u);
    // Another model's labels get colours of their own, whatever files a run sees.
    const std::vector<const XmlElement*> own = withClass(*files[2], "segment");
    ASSERT_EQ(own.size(), 2u);
    EXPECT_NE(own[0]->attribute("fill"), own[1]->attribute("fill"));
    // Asking for the colour again with the same label and list must give what was drawn, so it
    // cannot depend on the page or on files handled earlier.
    EXPECT_EQ(ic::labelColour("cello", ownLabels), own[0]->attribute("fill"));
}

// Colours are asked for with an empty label list, so a family's colour must follow from its name
// alone. A set drops duplicates: its size reaches 12 + 2 = 14 only if no two colours are equal.
TEST(Plot, TheFamiliesHaveTwelveColoursApartFromSilenceAndNoFamily) {
    std::set<std::string> colours;
    for (const std::string& label : familyLabels) colours.insert(ic::labelColour(label, {}));
    colours.insert(ic::silenceColour);
    colours.insert(ic::noInstrumentColour);
    EXPECT_EQ(colours.size(), familyLabels.size() + 2);
    // A family keeps its colour whatever the model's label order.
    EXPECT_EQ(ic::labelColour("drums", {"drums"}), ic::labelColour("drums", familyLabels));
}

TEST(Audacity, OneLinePerRunOfOneLabelWithoutSilences) {
    struct Case {
        const char* name;
        std::vector<ic::Segment> segments;
        std::string expected;
    };
    // Each line is start, tab, end, tab, label, with six decimals. In the third case the drums
    // meet at 10 s and become one line from 0 to 19.968, while the drums after the brass start a
    // new one. Tabs and line breaks inside a label turn into spaces, since they would otherwise
    // split the line into more fields or more lines.
    const Case cases[] = {
        {"nothing", {}, ""},
        {"silence only", {silence(0, 5)}, ""},
        {"runs joined, silence left out",
         {sound(0, 10, "drums"), sound(10, 19.968, "drums"), silence(19.968, 40), sound(40, 50.5, "brass"),
          sound(50.5, 60, "drums")},
         "0.000000\t19.968000\tdrums\n40.000000\t50.500000\tbrass\n50.500000\t60.000000\tdrums\n"},
        {"a silence parts one label",
         {sound(0, 1, "bass"), silence(1, 3), sound(3, 4, "bass")},
         "0.000000\t1.000000\tbass\n3.000000\t4.000000\tbass\n"},
        {"a label stays one field", {sound(0, 1, "a\tb\nc")}, "0.000000\t1.000000\ta b c\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ic::formatAudacityLabels(c.segments), c.expected);
    }
}

// A multi-label model's runs are its sets of families, named in full.
TEST(Audacity, MultiLabelRunsNameTheirFamilies) {
    // The first two segments differ in label and in the order of their sets, yet hold the same
    // families, so they join into one line from 0 to 20 s. The last one's label "drums" must give
    // way to its empty set.
    std::vector<ic::Segment> segments = {sound(0, 10, "drums"), sound(10, 20, "bass"), silence(20, 30),
                                         sound(30, 40, "drums")};
    segments[0].instruments = ic::Instruments{{"drums", 0.9}, {"bass", 0.7}};
    segments[1].instruments = ic::Instruments{{"bass", 0.8}, {"drums", 0.6}};
    segments[3].instruments = ic::Instruments{};
    EXPECT_EQ(ic::formatAudacityLabels(segments),
              "0.000000\t20.000000\tdrums, bass\n"
              "30.000000\t40.000000\tno instrument recognised\n");
}

TEST(Audacity, TracksGoToTheFileOrOnePerFileInAFolder) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string target;
        bool targetIsFolder;
        std::vector<std::string> expected;  // empty with `error`
        // Decides which way a case is checked: null compares the returned paths, anything else
        // expects a UsageError containing this text.
        const char* error = nullptr;
    };
    // Only the last extension is replaced, so "two.tar.mp3" becomes "two.tar.txt". The inputs'
    // folders are dropped, which is why a/x.wav and b/x.flac clash in one target folder and have
    // to be refused. Whether the target is a folder comes from the flag, with or without a
    // trailing slash.
    const Case cases[] = {
        {"one file", {"a/take.flac"}, "labels.txt", false, {"labels.txt"}},
        {"no file", {}, "labels.txt", false, {}},
        {"one file into a folder", {"a/take.flac"}, "tracks/", true, {"tracks/take.txt"}},
        {"several into a folder",
         {"a/one.wav", "b/two.tar.mp3", "-"},
         "tracks",
         true,
         {"tracks/one.txt", "tracks/two.tar.txt", "tracks/-.txt"}},
        {"several into one file", {"a.wav", "b.wav"}, "l.txt", false, {}, "this run has 2 files: name a folder"},
        {"one name twice", {"a/x.wav", "b/x.flac"}, "t", true, {}, "a/x.wav and b/x.flac would both write t/x.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error == nullptr) {
            EXPECT_EQ(ic::audacityTrackPaths(c.files, c.target, c.targetIsFolder), c.expected);
            continue;
        }
        try {
            ic::audacityTrackPaths(c.files, c.target, c.targetIsFolder);
            // Reached only if the call returns normally, so a missing exception counts as a
            // failure.
            ADD_FAILURE() << "no usage error";
        } catch (const ic::UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

TEST(OutputOptions, PlotAndAudacityTakeAFileName) {
    // Covers both ways of giving a value, as the next argument and after an equals sign, and an
    // extension in capitals, which must be accepted and kept as typed.
    ic::Options options = ic::parseArguments({"--plot", "t.SVG", "--audacity=l.txt", "a.wav"});
    EXPECT_EQ(options.plot, "t.SVG");
    EXPECT_EQ(options.audacity, "l.txt");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // In the second case the name was forgotten and the input file is taken as the value; the
    // extension check turns that into an error. An empty value after the equals sign and a missing
    // last argument get different messages.
    const Case cases[] = {
        {{"--plot", "t.png", "a.wav"}, "--plot writes SVG"},
        {{"--plot", "a.wav"}, "--plot writes SVG"},
        {{"--plot="}, "--plot needs a file name"},
        {{"a.wav", "--audacity"}, "--audacity needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            ic::parseArguments(c.args);
            ADD_FAILURE() << "no usage error";
        } catch (const ic::UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // --version names the model --model gives.
    EXPECT_EQ(ic::parseArguments({"-m", "mine", "--version"}).modelDir, "mine");
    EXPECT_EQ(ic::parseArguments({"--version", "--model=x/"}).modelDir, "x/");
}

}  // namespace
