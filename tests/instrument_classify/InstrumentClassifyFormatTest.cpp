// instrument-classify output: the JSON line of one file, the table, percentages,
// and how classifier errors become outcomes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/HelperError.h"
#include "instrument_classify_format.h"
#include "instrument_classify_names.h"
#include "instrument_classify_width.h"

namespace ic = instrument_classify;
using nlohmann::ordered_json;

namespace {

// Builds a classified outcome as the formatters receive it. Label and confidence are copied from
// the first entry, so callers must list the most likely label first. An empty list stands for a
// file without a result and gives "Unknown" with confidence 0. Audio length, segments, instruments
// and the no-sound mark keep their defaults until a test sets them.
ic::FileOutcome success(const std::string& file, const std::vector<coreml::TopProbability>& top,
                        std::vector<std::string> warnings = {}) {
    ic::FileOutcome outcome;
    outcome.file = file;
    outcome.ok = true;
    outcome.result.label = top.empty() ? "Unknown" : top[0].label;
    outcome.result.confidence = top.empty() ? 0 : top[0].prob;
    outcome.result.topProbs = top;
    outcome.result.warnings = std::move(warnings);
    // Seventeen significant digits, so a formatter that rounds would fail the round trip check.
    // The same digits stand in the exact lines of OutcomesBecomeTheseExactBytes, and both have to
    // change together.
    outcome.durationMs = 12.345678901234567;
    return outcome;
}

// Leaves ok at its default, which the tests below expect to be false, and fills only the name, the
// error code and the message. The code matters to the formatters: file-missing gets a short fixed
// text in the table and in CSV, while JSON keeps the message given here.
ic::FileOutcome failure(const std::string& file, const std::string& code, const std::string& message) {
    ic::FileOutcome outcome;
    outcome.file = file;
    outcome.error = code;
    outcome.message = message;
    return outcome;
}

// Returns the keys in the order they were written. This works because ordered_json keeps insertion
// order; the plain json type would sort them, and the tests could no longer check the order of the
// fields.
std::vector<std::string> keysOf(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST(FormatPercent, OneDecimal) {
    // Rounding happens after scaling to percent: 0.00049 is 0.049% and becomes 0.0%, 0.12345 is
    // 12.345% and becomes 12.3%, and 0.99996 is 99.996% and rounds up to 100.0% rather than being
    // held at 99.9%.
    const std::pair<double, const char*> cases[] = {{0.9123, "91.2%"}, {1.0, "100.0%"},    {0.0, "0.0%"},
                                                    {0.00049, "0.0%"}, {0.12345, "12.3%"}, {0.99996, "100.0%"}};
    for (const auto& [probability, text] : cases) EXPECT_EQ(ic::formatPercent(probability), text) << probability;
}

TEST(FormatJsonLine, SuccessCarriesTheResponseFieldsAndReadsBack) {
    const ic::FileOutcome outcome =
        success("clips/\"odd\" name\\é\n.wav",
                {{"keyboard", 0.7123456789012345}, {"organ", 0.2}, {"bass", 0.0876543210987655}}, {"clipped"});
    const std::string line = ic::formatJsonLine(outcome);
    // The name holds a line break, which must be escaped: one outcome is one line, and a raw break
    // would split it for a reader that works line by line.
    EXPECT_EQ(line.find('\n'), std::string::npos);

    const ordered_json parsed = ordered_json::parse(line);
    EXPECT_EQ(keysOf(parsed),
              (std::vector<std::string>{"file", "ok", "label", "confidence", "topProbs", "durationMs", "warnings"}));
    EXPECT_EQ(parsed["file"], outcome.file);
    EXPECT_EQ(parsed["ok"], true);
    EXPECT_EQ(parsed["label"], "keyboard");
    EXPECT_EQ(parsed["confidence"].get<double>(), 0.7123456789012345);  // exact round trip
    EXPECT_EQ(parsed["durationMs"].get<double>(), outcome.durationMs);
    ASSERT_EQ(parsed["topProbs"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(keysOf(parsed["topProbs"][i]), (std::vector<std::string>{"label", "prob"}));
        EXPECT_EQ(parsed["topProbs"][i]["label"], outcome.result.topProbs[i].label);
        EXPECT_EQ(parsed["topProbs"][i]["prob"].get<double>(), outcome.result.topProbs[i].prob);
    }
    EXPECT_EQ(parsed["warnings"], ordered_json::array({"clipped"}));
}

TEST(FormatJsonLine, TopLimitCutsTopProbsOnly) {
    const ic::FileOutcome outcome = success("a.wav", {{"a", 0.5}, {"b", 0.3}, {"c", 0.2}});
    // No limit means all labels, and a limit above the number of labels, such as 50 for three,
    // changes nothing. The label stays "a" in each case because it is a field of its own and not
    // read from the cut list.
    const std::pair<std::optional<int>, size_t> cases[] = {{std::nullopt, 3}, {1, 1}, {2, 2}, {3, 3}, {50, 3}};
    for (const auto& [limit, expected] : cases) {
        const ordered_json parsed = ordered_json::parse(ic::formatJsonLine(outcome, limit));
        EXPECT_EQ(parsed["topProbs"].size(), expected);
        EXPECT_EQ(parsed["label"], "a");
    }
}

TEST(FormatJsonLine, EmptyResultKeepsEmptyArrays) {
    // An outcome without probabilities still carries topProbs and warnings as empty arrays, so a
    // reader can loop over them without first testing for a missing key or null.
    const ordered_json parsed = ordered_json::parse(ic::formatJsonLine(success("quiet.wav", {})));
    EXPECT_EQ(parsed["label"], "Unknown");
    EXPECT_EQ(parsed["confidence"].get<double>(), 0.0);
    EXPECT_EQ(parsed["topProbs"], ordered_json::array());
    EXPECT_EQ(parsed["warnings"], ordered_json::array());
}

TEST(FormatJsonLine, FailureHasFileOkErrorMessageOnly) {
    // The quotes and the tab in the message need escaping in JSON; comparing the parsed text with
    // the original shows that they come back unchanged.
    const ic::FileOutcome outcome = failure("/tmp/x.wav", "file-missing", "file not found: \"/tmp/x.wav\"\t!");
    const ordered_json parsed = ordered_json::parse(ic::formatJsonLine(outcome));
    EXPECT_EQ(keysOf(parsed), (std::vector<std::string>{"file", "ok", "error", "message"}));
    EXPECT_EQ(parsed["ok"], false);
    EXPECT_EQ(parsed["error"], "file-missing");
    EXPECT_EQ(parsed["message"], outcome.message);
}

// A name that is not UTF-8 keeps its bytes ({"bytes": BASE64}); a message's stray bytes
// become U+FFFD; the model, when given, comes last.
TEST(FormatJsonLine, InvalidUtf8InAFileNameKeepsItsBytes) {
    // The bytes FF and FE cannot occur in UTF-8, so the name cannot be a JSON string as it stands.
    // The message is only for people to read, which is why losing its stray byte is acceptable,
    // while the name must still lead back to the file.
    const ic::FileOutcome outcome = failure("bad\xff\xfe.wav", "helper-error", "cannot open bad\xff.wav");
    const std::string line = ic::formatJsonLine(outcome, std::nullopt, false, ic::ModelIdentity{"m", "0123456789ab"});
    const ordered_json parsed = ordered_json::parse(line);
    // Three bytes become four characters: "bad" gives YmFk, the bytes FF FE and the dot give //4u,
    // and "wav" gives d2F2.
    EXPECT_EQ(parsed["file"], (ordered_json{{"bytes", "YmFk//4ud2F2"}}));
    EXPECT_EQ(ic::base64Decode("YmFk//4ud2F2"), std::optional<std::string>("bad\xff\xfe.wav"));
    EXPECT_EQ(parsed["message"], "cannot open bad\xEF\xBF\xBD.wav");
    EXPECT_EQ(parsed.back(), (ordered_json{{"folder", "m"}, {"hash", "0123456789ab"}}));
    // A name outside ASCII that is valid UTF-8 stays a plain string; the object form is kept for
    // names that cannot be one.
    EXPECT_EQ(ordered_json::parse(ic::formatJsonLine(failure("\xC3\xA9.wav", "e", "m")))["file"], "\xC3\xA9.wav");
}

// Base64 of every length remainder, and text that is not base64.
TEST(Base64, RoundTripsAnyBytesAndRefusesOtherText) {
    // Lengths 0 to 3 cover no padding, two signs and one sign. The last row has the bytes 0A FF
    // FE, whose six-bit groups are 2, 47, 63 and 62, so it reaches both / and +, the two
    // characters in which base64 alphabets differ.
    const std::pair<std::string, std::string> table[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\n\xff\xfe", "Cv/+"}};
    for (const auto& [bytes, text] : table) {
        EXPECT_EQ(ic::base64Encode(bytes), text);
        EXPECT_EQ(ic::base64Decode(text), std::optional<std::string>(bytes));
    }
    // In order: a length that is not a multiple of four, a character outside the alphabet, padding
    // before the end, padding with no data, and a trailing line break. The decoder refuses the
    // whole text in each case instead of returning the part it could read.
    for (const char* bad : {"Zg=", "Z!==", "Zg==Zg==", "====", "Zm9v\n"})
        EXPECT_EQ(ic::base64Decode(bad), std::nullopt) << bad;
}

// The table the tool prints without a terminal: the header, then each row, laid out
// for every listed name and each outcome's shown labels.
std::string formatTable(const std::vector<ic::FileOutcome>& outcomes, int labelsShown) {
    std::vector<std::string> files, labels;
    for (const ic::FileOutcome& outcome : outcomes) {
        files.push_back(outcome.file);
        for (const coreml::TopProbability& top : outcome.result.topProbs) labels.push_back(top.label);
        // The label is added on its own because an outcome without probabilities still shows one,
        // "Unknown", and the column has to be wide enough for it.
        labels.push_back(outcome.result.label);
    }
    const ic::TableLayout layout = ic::tableLayout(files, labels, labelsShown);
    std::string table = ic::formatTableHeader(layout);
    for (const ic::FileOutcome& outcome : outcomes) table += ic::formatTableRow(outcome, layout);
    return table;
}

// Covers the row forms together, since they share one set of columns. The longest name has 15
// columns, so labels start after 17. Line breaks in names and messages become ?, which keeps each
// outcome on one line. A missing file shows a fixed text instead of its message, because the name
// already stands in the first column.
TEST(FormatTable, AlignsColumnsAndShowsErrorsInline) {
    const std::vector<ic::FileOutcome> outcomes = {
        success("clips/piano.wav", {{"keyboard", 0.9123}, {"mallet", 0.041}, {"organ", 0.02}, {"bass", 0.01}}),
        success("clips/\xC3\xA9lan.flac", {{"strings", 0.5}, {"vocal", 0.25}, {"synth", 0.25}}),  // é: one column
        failure("missing.wav", "file-missing", "file not found: missing.wav"),
        success("silent\n.wav", {}),
        failure("broken.ogg", "invalid-request", "cannot decode\nbroken.ogg"),
    };
    // Three labels shown means the best one and two more, so bass in the first outcome is left
    // out. The name with é takes one byte more than its columns; padding by bytes would move its
    // label one place to the left. Confidence 0 is marked low, and the mark fits inside the
    // CONFIDENCE column.
    const std::string expected =
        "FILE             LABEL     CONFIDENCE  NEXT\n"
        "clips/piano.wav  keyboard       91.2%  mallet     4.1%  organ      2.0%\n"
        "clips/\xC3\xA9lan.flac  strings        50.0%  vocal     25.0%  synth     25.0%\n"
        "missing.wav      error: file not found\n"
        "silent?.wav      Unknown     low 0.0%\n"
        "broken.ogg       error: cannot decode?broken.ogg\n";
    EXPECT_EQ(formatTable(outcomes, 3), expected);
}

// The count includes the best label: 1 leaves no NEXT column at all, 2 gives one further label.
// The widths come from the labels in use, so "brass" is padded only as far as the heading needs.
TEST(FormatTable, LabelsShownSetsTheNextColumns) {
    const std::vector<ic::FileOutcome> outcomes = {success("a.wav", {{"brass", 0.6}, {"reed", 0.3}, {"flute", 0.1}})};
    EXPECT_EQ(formatTable(outcomes, 1),
              "FILE   LABEL  CONFIDENCE\n"
              "a.wav  brass       60.0%\n");
    EXPECT_EQ(formatTable(outcomes, 2),
              "FILE   LABEL  CONFIDENCE  NEXT\n"
              "a.wav  brass       60.0%  reed   30.0%\n");
    // More labels asked for than the model has: the row simply ends.
    EXPECT_EQ(formatTable(outcomes, 10),
              "FILE   LABEL  CONFIDENCE  NEXT\n"
              "a.wav  brass       60.0%  reed   30.0%  flute  10.0%\n");
}

// Without names or labels each column is as wide as its heading, and the NEXT heading stays
// because the layout, not the rows, decides on it.
TEST(FormatTable, NoRowsGivesHeaderOnly) { EXPECT_EQ(formatTable({}, 3), "FILE  LABEL  CONFIDENCE  NEXT\n"); }

// Runs analyzeOutcome with callables that throw and with one that returns. An exception must not
// leave it, so that one bad file ends as a failed outcome and not as the end of the run.
TEST(AnalyzeOutcome, MapsErrorsToCodesAndKeepsMessages) {
    struct Case {
        std::function<coreml::FileAnalysis(const std::string&)> analyze;
        const char* code;
        const char* message;
    };
    // A HelperError brings its own code and message. Any other standard exception becomes
    // helper-error with its what() text. The thrown 42 has no message to read and is not a
    // std::exception, so it needs a catch-all and a fixed text.
    const Case cases[] = {
        {[](const std::string& f) -> coreml::FileAnalysis {
             throw coreml::HelperError::fileMissing("no such file: " + f);
         },
         "file-missing", "no such file: x.wav"},
        {[](const std::string&) -> coreml::FileAnalysis { throw coreml::HelperError::modelMissing("no model"); },
         "model-missing", "no model"},
        {[](const std::string&) -> coreml::FileAnalysis { throw coreml::HelperError::invalidRequest("cannot decode"); },
         "invalid-request", "cannot decode"},
        {[](const std::string&) -> coreml::FileAnalysis { throw std::runtime_error("torch said no"); }, "helper-error",
         "torch said no"},
        {[](const std::string&) -> coreml::FileAnalysis { throw 42; }, "helper-error", "unknown error"},
    };
    for (const Case& c : cases) {
        const ic::FileOutcome outcome = ic::analyzeOutcome("x.wav", c.analyze);
        EXPECT_EQ(outcome.file, "x.wav");
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, c.code);
        EXPECT_EQ(outcome.message, c.message);
        // When the analysis throws, no audio length was returned; it must stay unset and not turn
        // into 0, which would read as an empty file.
        EXPECT_FALSE(outcome.audioSeconds.has_value());
    }

    const ic::FileOutcome outcome = ic::analyzeOutcome("y.wav", [](const std::string& f) {
        // A sleep lasts at least the time asked for but may last longer, so the check below tests
        // only the lower bound.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        coreml::FileAnalysis analysis;
        // Using the argument as the label shows that the file name reaches the callable unchanged.
        analysis.result.label = f;
        analysis.result.confidence = 0.5;
        analysis.audio.originalSeconds = 2.5;
        analysis.audio.noSound = true;
        return analysis;
    });
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.result.label, "y.wav");
    EXPECT_EQ(outcome.audioSeconds, std::optional<double>(2.5));
    EXPECT_TRUE(outcome.noSound);
    EXPECT_GE(outcome.durationMs, 5.0);  // the time analyze took, in milliseconds
    EXPECT_TRUE(outcome.error.empty());
}

// Builds a segment with sound from a one-of-N model: the silence mark and the instruments keep
// their defaults. Silences are written out as ic::Segment in the tests, and segments with
// instruments come from sound().
ic::Segment segment(double start, double end, const std::string& label, double confidence) {
    return ic::Segment{start, end, label, confidence};
}

// Each of the three characters takes two columns, so the name has 3 x 2 + 4 = 10 of them. It gets
// 4 spaces to reach the 14 of plain-name.wav, plus 2 between columns, which makes the 6 in the
// expected row. Padding by its 13 bytes would give only 3.
TEST(FormatTable, WideCharactersAlignByTerminalColumns) {
    const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.wav";  // 日本語.wav: 10 columns, 13 bytes
    const std::vector<ic::FileOutcome> outcomes = {success(cjk, {{"drums", 0.9}}),
                                                   success("plain-name.wav", {{"drums", 0.8}})};
    const std::string table = formatTable(outcomes, 1);
    EXPECT_EQ(table, "FILE            LABEL  CONFIDENCE\n" + cjk +
                         "      drums       90.0%\n"
                         "plain-name.wav  drums       80.0%\n");
}

TEST(FormatTable, LongNamesAreShortenedInTheMiddleToFitTheTerminal) {
    // The name has 26 + 80 + 11 = 117 characters, more than the whole 100 columns given to the
    // layout, so it has to be cut.
    const std::string longName = "recordings/2024/rehearsal/" + std::string(80, 'x') + "/take-7.wav";
    const std::vector<std::string> labels = {"keyboard", "drums", "keyboard2"};
    const ic::TableLayout layout = ic::tableLayout({longName, "a.wav"}, labels, 3, 100);
    const ic::FileOutcome outcome = success(longName, {{"keyboard", 0.5}, {"drums", 0.3}, {"keyboard2", 0.2}});
    const std::string header = ic::formatTableHeader(layout);
    const std::string row = ic::formatTableRow(outcome, layout);
    // The final line break is taken off before measuring. The row must stay under the width, not
    // just reach it, so the last column is left free. displayWidth is needed because the ellipsis
    // is three bytes but one column.
    EXPECT_LT(ic::displayWidth(row.substr(0, row.size() - 1)), 100u) << row;
    EXPECT_TRUE(row.starts_with("recordings/")) << row;
    EXPECT_NE(row.find("\u2026xxx"), std::string::npos) << row;
    EXPECT_NE(row.find("xxx/take-7.wav  keyboard "), std::string::npos) << row;
    // The header's LABEL sits over the row's label.
    EXPECT_EQ(ic::displayWidth(header.substr(0, header.find("LABEL"))),
              ic::displayWidth(row.substr(0, row.find("keyboard"))));
    // Without a terminal the name stays whole.
    const ic::TableLayout wide = ic::tableLayout({longName}, labels, 3);
    EXPECT_TRUE(ic::formatTableRow(outcome, wide).starts_with(longName + "  keyboard"));
}

// One row each for a normal file, a file without sound and an unsure one. The four drums segments
// merge into 0:00 to 0:40 with the mean (0.90 + 0.92 + 0.92 + 0.94) / 4 = 92%, and the end at
// 115.4 seconds is shown as 1:55.
TEST(FormatTable, NotesAndTheMergedTimeline) {
    ic::FileOutcome set = success("set.wav", {{"drums", 0.6}, {"keyboard", 0.4}});
    set.segments = {segment(0, 10, "drums", 0.9),      segment(10, 20, "drums", 0.92),
                    segment(20, 30, "drums", 0.92),    segment(30, 40, "drums", 0.94),
                    segment(40, 110, "keyboard", 0.7), segment(110, 115.4, "drums", 0.5)};
    ic::FileOutcome quiet = success("quiet.wav", {{"drums", 0.6}});
    quiet.noSound = true;
    // Given a label and a segment on purpose: the no-sound mark overrides both, and the row shows
    // neither a label nor a timeline.
    quiet.segments = {segment(0, 3, "drums", 0.6)};
    const ic::FileOutcome unsure = success("unsure.wav", {{"drums", 0.2}, {"keyboard", 0.1}});

    ic::TableLayout layout = ic::tableLayout({"set.wav", "quiet.wav", "unsure.wav"}, {"drums", "keyboard"}, 2);
    // The timeline is off until this field is set, and the column widths were already worked out
    // without it.
    layout.segments = true;
    EXPECT_EQ(ic::formatTableRow(set, layout),
              "set.wav     drums          60.0%  keyboard  40.0%\n"
              "  0:00\u20130:40  drums     92%\n"
              "  0:40\u20131:50  keyboard  70%\n"
              "  1:50\u20131:55  drums     50%\n");
    EXPECT_EQ(ic::formatTableRow(quiet, layout), "quiet.wav   no sound in file\n");
    EXPECT_EQ(ic::formatTableRow(unsure, layout), "unsure.wav  drums      low 20.0%  keyboard  10.0%\n");
}

// Silences appear in the timeline without a percentage or a low mark, although their confidence is
// 0. The mark is judged on the merged value: 0.3 and 0.2 give 25%, which is low. That is a plain
// mean; weighting by length would give 22.5%, because the second segment is three times as long.
TEST(FormatTable, TimelineShowsSilencesAndMarksLowSegments) {
    ic::FileOutcome mix = success("mix.wav", {{"drums", 0.6}, {"strings", 0.4}});
    mix.segments = {ic::Segment{0, 20, "silence", 0, true}, segment(20, 30, "drums", 0.97),
                    segment(30, 40, "drums", 0.95),         ic::Segment{40, 80, "silence", 0, true},
                    segment(80, 90, "strings", 0.3),        segment(90, 120, "strings", 0.2)};
    ic::TableLayout layout = ic::tableLayout({"mix.wav"}, {"drums", "strings"}, 1);
    layout.segments = true;
    EXPECT_EQ(ic::formatTableRow(mix, layout),
              "mix.wav  drums         60.0%\n"
              "  0:00\u20130:20  silence\n"
              "  0:20\u20130:40  drums    96%\n"
              "  0:40\u20131:20  silence\n"
              "  1:20\u20132:00  strings  25% low\n");
}

// Ten long names in a long folder on a 60-column terminal: NEXT goes first, then the
// names lose their middle and keep their distinct ends; no line reaches 60 columns.
TEST(FormatTable, NarrowTerminalDropsNextBeforeNamesAndKeepsTheirEnds) {
    std::vector<std::string> files;
    std::vector<ic::FileOutcome> outcomes;
    for (int track = 1; track <= 10; ++track) {
        char name[160];
        // The result has 107 characters and fits the buffer. %02d keeps all ten names equally
        // long, and they differ only in the track number just before the extension, so cutting the
        // end would make them identical.
        std::snprintf(name, sizeof name,
                      "/home/someone/Music/Collected Recordings From Many Years/"
                      "Some Artist - Some Long Album Title - Track %02d.mp3",
                      track);
        files.push_back(name);
        outcomes.push_back(success(name, {{"keyboard", 0.5}, {"strings", 0.3}, {"drums", 0.2}}));
    }
    // An error row has no label columns to give up, so here the text of the error has to fit in
    // the same 60 columns together with the name.
    outcomes.push_back(failure("/x/" + std::string(80, 'y') + ".mp3", "helper-error",
                               "damaged audio at 1:23 (Invalid data found when processing input)"));
    files.push_back(outcomes.back().file);
    const ic::TableLayout layout = ic::tableLayout(files, {"keyboard", "strings", "drums"}, 3, 60);
    // The layout reports the reduced count, 1 instead of the 3 asked for, and header and rows both
    // follow it. That is why neither has a NEXT part.
    EXPECT_EQ(layout.labelsShown, 1);
    const std::string header = ic::formatTableHeader(layout);
    EXPECT_EQ(header.find("NEXT"), std::string::npos) << header;
    std::set<std::string> names;
    for (const ic::FileOutcome& outcome : outcomes) {
        const std::string row = ic::formatTableRow(outcome, layout);
        EXPECT_LT(ic::displayWidth(row.substr(0, row.size() - 1)), 60u) << row;
        // The name ends at the first double space, since the names themselves contain only single
        // ones.
        names.insert(row.substr(0, row.find("  ")));
    }
    // The set drops equal texts, so its size matches the number of outcomes only if the shortened
    // names all still differ.
    EXPECT_EQ(names.size(), outcomes.size());
    // Index 6 is track 7, as the tracks are counted from 1.
    EXPECT_NE(ic::formatTableRow(outcomes[6], layout).find("Track 07.mp3  keyboard"), std::string::npos);

    // With room for the whole names and the labels, NEXT stays.
    EXPECT_EQ(ic::tableLayout({"a.wav"}, {"keyboard", "strings", "drums"}, 3, 80).labelsShown, 3);
}

// Adjacent segments with the same label become one, from the first start to the last end. Only
// neighbours are joined: in a, b, a the two outer segments stay apart, since joining them would
// lose their order in time.
TEST(MergeSegments, JoinsRunsOfTheSameLabel) {
    struct Case {
        const char* name;
        std::vector<ic::Segment> segments;
        std::vector<ic::Segment> expected;
    };
    // The confidence of a run is the plain mean of its segments, whatever their lengths: 0.4, 0.6
    // and 0.8 give 0.6, although the last segment is only half as long. Weighted by seconds, it
    // would be 14 / 25 = 0.56.
    const Case cases[] = {
        {"empty", {}, {}},
        {"one", {segment(0, 10, "a", 0.5)}, {segment(0, 10, "a", 0.5)}},
        {"run of three",
         {segment(0, 10, "a", 0.4), segment(10, 20, "a", 0.6), segment(20, 25, "a", 0.8)},
         {segment(0, 25, "a", 0.6)}},
        {"alternating",
         {segment(0, 10, "a", 0.5), segment(10, 20, "b", 0.6), segment(20, 30, "a", 0.7)},
         {segment(0, 10, "a", 0.5), segment(10, 20, "b", 0.6), segment(20, 30, "a", 0.7)}},
        {"gap spanning chunk keeps its ends",
         {segment(0, 10, "a", 0.5), segment(10, 80, "a", 0.5)},
         {segment(0, 80, "a", 0.5)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ic::Segment> merged = ic::mergeSegments(c.segments);
        ASSERT_EQ(merged.size(), c.expected.size());
        for (size_t i = 0; i < merged.size(); ++i) {
            EXPECT_EQ(merged[i].startSeconds, c.expected[i].startSeconds);
            EXPECT_EQ(merged[i].endSeconds, c.expected[i].endSeconds);
            EXPECT_EQ(merged[i].label, c.expected[i].label);
            // A mean of doubles can be off in its last digits, so it is compared with a tolerance,
            // while the times must match exactly.
            EXPECT_NEAR(merged[i].confidence, c.expected[i].confidence, 1e-12);
        }
    }
}

// Builds one analysed chunk. It takes a list of spans because a chunk can hold several stretches
// of sound with silence cut out between them; an empty list means that nothing in it was kept.
coreml::ChunkAnalysis chunk(size_t index, std::vector<coreml::TimeSpan> spans, coreml::ProbabilityMap probabilities) {
    return coreml::ChunkAnalysis{index, std::move(spans), std::move(probabilities)};
}

// Each chunk gives one segment here, as there is no silence between the spans. A chunk without
// probabilities still gives its segment, as "Unknown" with confidence 0, so the timeline has no
// hole from 20 to 85 seconds.
TEST(SegmentsOf, BestLabelPerChunk) {
    coreml::FileAnalysis analysis;
    analysis.audio.originalSeconds = 85;
    analysis.chunks = {chunk(0, {{0, 10}}, {{"a", 0.2}, {"b", 0.8}}), chunk(1, {{10, 20}}, {{"a", 0.5}, {"b", 0.5}}),
                       chunk(2, {{20, 85}}, {})};
    const std::vector<ic::Segment> segments = ic::segmentsOf(analysis);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].label, "b");
    EXPECT_EQ(segments[0].confidence, 0.8);
    EXPECT_EQ(segments[1].label, "a");  // a tie goes to the first label
    EXPECT_EQ(segments[1].startSeconds, 10.0);
    EXPECT_EQ(segments[1].endSeconds, 20.0);
    EXPECT_EQ(segments[2].label, "Unknown");
    EXPECT_EQ(segments[2].confidence, 0.0);
}

// Silence of more than a second, wherever it lies, is a segment of its own and no
// sound segment covers it; a shorter pause inside a chunk stays within its segment.
TEST(SegmentsOf, SilencesLongerThanASecondStandApart) {
    // One expected segment. Confidence is left out, because this test is about where segments
    // begin and end and which label they get.
    struct Expected {
        double start, end;
        const char* label;
        bool silence;
    };
    struct Case {
        const char* name;
        // The full length is needed to see silence at the end: the spans alone stop at the last
        // sound, as in the second case, where 65 to 70 follows only from the 70 seconds given
        // here.
        double audioSeconds;
        std::vector<coreml::ChunkAnalysis> chunks;
        std::vector<Expected> expected;
    };
    const coreml::ProbabilityMap drums = {{"drums", 0.9}, {"strings", 0.1}};
    const coreml::ProbabilityMap strings = {{"drums", 0.2}, {"strings", 0.8}};
    // Neighbours with the same label stay separate, since joining them is left to mergeSegments.
    // In the third case the strings chunk begins with 20 to 20.1, which touches the drums before
    // it, so it is counted there and drums end at 20.1. Likewise 49.9 to 50 goes to the strings.
    // In the fourth, a pause of exactly 1 second is bridged, and half a second at either end of
    // the file gives no silence.
    const Case cases[] = {
        {"silence, drums, silence, strings",
         120,
         {chunk(0, {{20, 30}}, drums), chunk(1, {{30, 40}}, drums), chunk(2, {{80, 90}}, strings),
          chunk(3, {{90, 100}}, strings), chunk(4, {{100, 110}}, strings), chunk(5, {{110, 120}}, strings)},
         {{0, 20, "silence", true},
          {20, 30, "drums", false},
          {30, 40, "drums", false},
          {40, 80, "silence", true},
          {80, 90, "strings", false},
          {90, 100, "strings", false},
          {100, 110, "strings", false},
          {110, 120, "strings", false}}},
        {"a chunk across a gap covers neither the gap nor its far side's silence",
         70,
         {chunk(0, {{0, 5}, {60, 65}}, drums)},
         {{0, 5, "drums", false}, {5, 60, "silence", true}, {60, 65, "drums", false}, {65, 70, "silence", true}}},
        {"a stray tail across a silence joins the passage it touches",
         60,
         {chunk(0, {{10, 20}}, drums), chunk(1, {{20, 20.1}, {40, 49.9}}, strings),
          chunk(2, {{49.9, 50}, {58.5, 60}}, drums)},
         {{0, 10, "silence", true},
          {10, 20.1, "drums", false},
          {20.1, 40, "silence", true},
          {40, 50, "strings", false},
          {50, 58.5, "silence", true},
          {58.5, 60, "drums", false}}},
        {"pauses of a second or less are bridged within a chunk",
         10.5,
         {chunk(0, {{0.5, 3}, {4, 6}, {6.5, 10}}, drums)},
         {{0.5, 10, "drums", false}}},
        {"nothing kept: all silence", 30, {chunk(0, {}, {})}, {{0, 30, "silence", true}}},
        {"nothing at all", 0, {chunk(0, {}, {})}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coreml::FileAnalysis analysis;
        // Must be set along with the chunks, since silence before, between and after the spans is
        // worked out against this length.
        analysis.audio.originalSeconds = c.audioSeconds;
        analysis.chunks = c.chunks;
        const std::vector<ic::Segment> segments = ic::segmentsOf(analysis);
        ASSERT_EQ(segments.size(), c.expected.size());
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].startSeconds, c.expected[i].start) << i;
            EXPECT_EQ(segments[i].endSeconds, c.expected[i].end) << i;
            EXPECT_EQ(segments[i].label, c.expected[i].label) << i;
            EXPECT_EQ(segments[i].silence, c.expected[i].silence) << i;
        }
    }
}

TEST(FormatClock, MinutesAndHours) {
    // Seconds are rounded before they are split into units, so 59.6 becomes 1:00 and not 0:60.
    // Hours appear only from 3600 on, and then minutes get two digits: 36061 is 10 hours, 1 minute
    // and 1 second. A negative time is shown as 0:00.
    const std::pair<double, const char*> cases[] = {{0, "0:00"},       {9.4, "0:09"},       {9.5, "0:10"},
                                                    {59.6, "1:00"},    {754, "12:34"},      {3599.4, "59:59"},
                                                    {3600, "1:00:00"}, {36061, "10:01:01"}, {-3, "0:00"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(ic::formatClock(seconds), text) << seconds;
}

// A comma, a quote, a carriage return or a line feed puts the field in quotes, and a quote inside
// is doubled. Line breaks stay as they are, unlike in the table. Other text, including an empty
// field, is written without quotes.
TEST(Csv, FieldsAreQuotedPerRfc4180) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain.wav", "plain.wav"},
        {"a,b.wav", "\"a,b.wav\""},
        {"say \"hi\".wav", "\"say \"\"hi\"\".wav\""},
        {"line\nbreak.wav", "\"line\nbreak.wav\""},
        {"cr\r.wav", "\"cr\r.wav\""},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ic::csvField(text), expected) << text;
}

// Checks both CSV forms with the same outcomes. Confidence has four decimals and times have three,
// so 0.61234 becomes 0.6123 and 79.9364 becomes 79.936. Fields without a value stay empty but keep
// their commas, so each row has as many fields as its header.
TEST(Csv, RowsPerFileAndPerSegment) {
    ic::FileOutcome outcome = success("mix, \"live\".wav", {{"drums", 0.61234}, {"keyboard", 0.3}});
    outcome.audioSeconds = 95.25;
    outcome.segments = {segment(0, 10, "drums", 0.9), segment(10, 79.9364, "keyboard", 0.25),
                        ic::Segment{79.9364, 95.25, "silence", 0, true}};
    const ic::FileOutcome missing = failure("gone.wav", "file-missing", "Audio file not found: gone.wav");
    ic::FileOutcome unsure = success("u.wav", {{"drums", 0.2}});
    ic::FileOutcome quiet = success("q.wav", {{"drums", 0.9}});
    // The label and the 0.9 from success() stay in the outcome; the formatter has to leave them
    // out because of this mark.
    quiet.noSound = true;
    quiet.audioSeconds = 2;

    EXPECT_EQ(ic::formatCsvHeader(false), "file,label,confidence,note,error,message,audio_seconds\r\n");
    EXPECT_EQ(ic::formatCsvRows(outcome, false), "\"mix, \"\"live\"\".wav\",drums,0.6123,,,,95.250\r\n");
    // As in the table, a missing file gets the short text, so its name is not repeated in the
    // message column.
    EXPECT_EQ(ic::formatCsvRows(missing, false), "gone.wav,,,,file-missing,file not found,\r\n");
    EXPECT_EQ(ic::formatCsvRows(unsure, false), "u.wav,drums,0.2000,low confidence,,,\r\n");
    EXPECT_EQ(ic::formatCsvRows(quiet, false), "q.wav,,,no sound in file,,,2.000\r\n");

    // Each segment's note comes from its own confidence, not the file's.
    EXPECT_EQ(ic::formatCsvHeader(true), "file,start,end,label,confidence,note,error,message,audio_seconds\r\n");
    EXPECT_EQ(ic::formatCsvRows(outcome, true),
              "\"mix, \"\"live\"\".wav\",0.000,10.000,drums,0.9000,,,,95.250\r\n"
              "\"mix, \"\"live\"\".wav\",10.000,79.936,keyboard,0.2500,low confidence,,,95.250\r\n"
              "\"mix, \"\"live\"\".wav\",79.936,95.250,silence,,,,,95.250\r\n");
    // The file is unsure at 0.2 but this segment is sure at 0.97, so the row below must have an
    // empty note.
    unsure.segments = {segment(0, 10, "drums", 0.97)};
    EXPECT_EQ(ic::formatCsvRows(unsure, true), "u.wav,0.000,10.000,drums,0.9700,,,,\r\n");
    // A file without segments still gets one row, with empty start and end, so that neither a
    // failure nor a file without sound drops out of the CSV.
    EXPECT_EQ(ic::formatCsvRows(missing, true), "gone.wav,,,,,,file-missing,file not found,\r\n");
    EXPECT_EQ(ic::formatCsvRows(quiet, true), "q.wav,,,,,no sound in file,,,2.000\r\n");
}

// Follows one outcome through its states: segments left out unless asked for, then a silence and
// an unsure segment added, then the whole file marked as having no sound.
TEST(FormatJsonLine, SegmentsInTimeOrderAndNotes) {
    ic::FileOutcome outcome = success("a.wav", {{"drums", 0.9}});
    outcome.segments = {segment(0, 10, "drums", 0.93), segment(10, 12.5, "drums", 0.87)};
    const ordered_json withSegments = ordered_json::parse(ic::formatJsonLine(outcome, std::nullopt, true));
    EXPECT_EQ(keysOf(withSegments).back(), "segments");
    // The two drums segments stay separate although their labels match: JSON gives them unmerged,
    // while the table joins such runs.
    EXPECT_EQ(withSegments["segments"],
              ordered_json::parse(R"([{"start":0.0,"end":10.0,"label":"drums","confidence":0.93},)"
                                  R"({"start":10.0,"end":12.5,"label":"drums","confidence":0.87}])"));
    EXPECT_FALSE(ordered_json::parse(ic::formatJsonLine(outcome)).contains("segments"));

    outcome.segments.push_back({12.5, 20, "silence", 0, true});
    outcome.segments.push_back(segment(20, 22, "drums", 0.3));
    const ordered_json marked = ordered_json::parse(ic::formatJsonLine(outcome, std::nullopt, true));
    // A silence has neither a confidence nor a note; its stored 0 is not a measured value and must
    // not be read as low confidence.
    EXPECT_EQ(marked["segments"][2], ordered_json::parse(R"({"start":12.5,"end":20.0,"label":"silence"})"));
    EXPECT_EQ(marked["segments"][3]["notes"], ordered_json::array({"low-confidence"}));
    EXPECT_FALSE(marked.contains("notes"));  // the file's own confidence is high

    // No sound: no label at all, and the audio's own length when it is known.
    outcome.noSound = true;
    outcome.audioSeconds = 12.75;
    const ordered_json silent = ordered_json::parse(ic::formatJsonLine(outcome, std::nullopt, true));
    EXPECT_EQ(keysOf(silent),
              (std::vector<std::string>{"file", "ok", "durationMs", "audioSeconds", "warnings", "notes", "segments"}));
    EXPECT_EQ(silent["audioSeconds"].get<double>(), 12.75);
    EXPECT_EQ(silent["notes"], ordered_json::array({"no-sound"}));
    // The outcome still holds four segments, but without sound none is written. The key itself
    // stays, as an empty array, because segments were asked for.
    EXPECT_EQ(silent["segments"], ordered_json::array());
    const ic::FileOutcome unsure = success("u.wav", {{"drums", 0.2}});
    EXPECT_EQ(ordered_json::parse(ic::formatJsonLine(unsure))["notes"], ordered_json::array({"low-confidence"}));
}

// A multi-label model's families: each label against its own threshold (the default
// for one the model names none for), most likely first.
coreml::ModelKind multiLabel(std::map<std::string, double> thresholds) {
    coreml::ModelKind kind;
    kind.multiLabel = true;
    kind.thresholds = std::move(thresholds);
    return kind;
}

// Builds a segment as a multi-label model gives it. Label and confidence come from the first
// instrument, so the most likely one goes first. An empty list means that no family passed: the
// segment then gets "drums" at 0.2, a best label under its threshold. The instruments field is set
// even then, which is how it differs from a one-of-N segment.
ic::Segment sound(double start, double end, ic::Instruments instruments) {
    ic::Segment segment{start, end, instruments.empty() ? "drums" : instruments[0].label,
                        instruments.empty() ? 0.2 : instruments[0].prob};
    // Moved last, because the label and probability above are read from the same list, and it no
    // longer holds them afterwards.
    segment.instruments = std::move(instruments);
    return segment;
}

TEST(PresentInstruments, EachLabelAgainstItsOwnThreshold) {
    const coreml::ModelKind kind = multiLabel({{"drums", 0.5}, {"bass", 0.3}, {"guitar", 0.9}});
    struct Case {
        const char* name;
        std::vector<coreml::TopProbability> probabilities;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"none passes", {{"drums", 0.49}, {"bass", 0.29}, {"guitar", 0.89}}, {}},
        {"a threshold itself passes", {{"drums", 0.5}, {"bass", 0.3}, {"guitar", 0.9}}, {"guitar", "drums", "bass"}},
        {"a lower probability with a lower threshold passes where a higher one does not",
         {{"guitar", 0.8}, {"bass", 0.35}, {"drums", 0.1}},
         {"bass"}},
        {"most likely first, ties in their order",
         {{"bass", 0.6}, {"drums", 0.7}, {"guitar", 0.95}, {"keys", 0.6}},
         {"guitar", "drums", "bass", "keys"}},  // keys: no threshold of its own, the default 0.5
        {"NaN never passes", {{"drums", std::nan("")}, {"keys", 0.49}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> labels;
        for (const coreml::TopProbability& family : ic::presentInstruments(c.probabilities, kind)) {
            labels.push_back(family.label);
        }
        EXPECT_EQ(labels, c.expected);
    }
}

// A file names every family present in any of its chunks, at its highest probability:
// the mean over a long file would leave a family that plays in a part of it under its
// threshold.
TEST(PresentInstruments, AFileNamesTheFamiliesOfEveryChunk) {
    const coreml::ModelKind kind = multiLabel({{"drums", 0.5}, {"strings", 0.55}, {"bass", 0.3}});
    coreml::FileAnalysis analysis;
    analysis.audio.originalSeconds = 30;
    // Bass is NaN in the first and last chunk and 0.2 in the middle, so the search for the highest
    // value must neither start from NaN nor take it over; bass stays under 0.3 and is not named.
    analysis.chunks = {chunk(0, {{0, 10}}, {{"bass", std::nan("")}, {"drums", 0.9}, {"strings", 0.1}}),
                       chunk(1, {{10, 20}}, {{"bass", 0.2}, {"drums", 0.2}, {"strings", 0.85}}),
                       chunk(2, {{20, 30}}, {{"bass", std::nan("")}, {"drums", 0.3}, {"strings", 0.6}})};
    analysis.result.label = "strings";
    // These are about the means of the chunks: strings (0.1 + 0.85 + 0.6) / 3 = 0.52 and drums
    // (0.9 + 0.2 + 0.3) / 3 = 0.47. Both lie under their thresholds of 0.55 and 0.5, so only the
    // chunk maxima, 0.85 and 0.9, can name them.
    analysis.result.topProbs = {{"strings", 0.52}, {"drums", 0.47}, {"bass", 0.1}};
    // Turns the families into pairs, which can be compared with == and are shown in a failure
    // message.
    const auto named = [](const ic::Instruments& instruments) {
        std::vector<std::pair<std::string, double>> pairs;
        for (const coreml::TopProbability& family : instruments) pairs.emplace_back(family.label, family.prob);
        return pairs;
    };
    using Named = std::vector<std::pair<std::string, double>>;
    const ic::FileOutcome outcome = ic::analyzeOutcome(
        "set.wav", [&](const std::string&) { return analysis; }, kind);
    ASSERT_TRUE(outcome.instruments);
    EXPECT_EQ(named(*outcome.instruments), (Named{{"drums", 0.9}, {"strings", 0.85}}));
    EXPECT_EQ(outcome.result.topProbs.size(), 3u);  // the file's mean stays as it is

    // Without chunk probabilities, the mean; a one-of-N model or no sound: no families.
    coreml::FileAnalysis whole = analysis;
    // With the chunk probabilities gone, only topProbs is left to judge by. Its values all miss
    // their thresholds, so the list is empty; raising strings to 0.56, above 0.55, then names it
    // alone.
    for (coreml::ChunkAnalysis& c : whole.chunks) c.probabilities.clear();
    EXPECT_EQ(named(ic::fileInstruments(whole, kind)), (Named{}));
    whole.result.topProbs = {{"strings", 0.56}, {"drums", 0.4}};
    EXPECT_EQ(named(ic::fileInstruments(whole, kind)), (Named{{"strings", 0.56}}));
    // The model kind is left out here, which means one-of-N: the field is unset and not just
    // empty.
    EXPECT_FALSE(ic::analyzeOutcome("set.wav", [&](const std::string&) { return analysis; }).instruments);
    analysis.audio.noSound = true;
    EXPECT_FALSE(ic::analyzeOutcome(
                     "set.wav", [&](const std::string&) { return analysis; }, kind)
                     .instruments);
}

TEST(PresentInstruments, SegmentsCarryTheirChunksFamiliesAndMergeBySet) {
    coreml::FileAnalysis analysis;
    analysis.audio.originalSeconds = 40;
    analysis.chunks = {chunk(0, {{0, 10}}, {{"bass", 0.6}, {"drums", 0.9}, {"guitar", 0.1}}),
                       chunk(1, {{10, 20}}, {{"bass", 0.8}, {"drums", 0.7}, {"guitar", 0.2}}),
                       chunk(2, {{20, 30}}, {{"bass", 0.1}, {"drums", 0.7}, {"guitar", 0.2}}),
                       chunk(3, {{30, 40}}, {{"bass", 0.1}, {"drums", 0.2}, {"guitar", 0.3}})};
    // No thresholds are given, so the default 0.5 applies to each label: drums and bass pass in
    // chunks 0 and 1, drums alone in chunk 2, and none in chunk 3.
    const std::vector<ic::Segment> segments = ic::segmentsOf(analysis, multiLabel({}));
    ASSERT_EQ(segments.size(), 4u);
    ASSERT_TRUE(segments[0].instruments);
    EXPECT_EQ(segments[0].label, "drums");
    EXPECT_EQ(segments[0].instruments->size(), 2u);
    // Set but empty means the model looked and found no family. The one-of-N check below expects
    // the field unset, and the two states are printed differently.
    EXPECT_TRUE(segments[3].instruments && segments[3].instruments->empty());
    EXPECT_FALSE(ic::segmentsOf(analysis)[0].instruments);  // one-of-N: no families

    // Chunks 0 and 1 name drums and bass (in another order): one run, each family's mean.
    const std::vector<ic::Segment> merged = ic::mergeSegments(segments);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].endSeconds, 20.0);
    // Chunk 1 has bass as its best label, yet the run goes on: with instruments present, the set
    // of families decides, not the label. Their means are (0.9 + 0.7) / 2 = 0.8 for drums and (0.6
    // + 0.8) / 2 = 0.7 for bass.
    EXPECT_EQ(merged[0].label, "drums");  // the run's first label
    ASSERT_EQ(merged[0].instruments->size(), 2u);
    EXPECT_EQ((*merged[0].instruments)[0].label, "drums");
    EXPECT_NEAR((*merged[0].instruments)[0].prob, 0.8, 1e-12);
    EXPECT_EQ((*merged[0].instruments)[1].label, "bass");
    EXPECT_NEAR((*merged[0].instruments)[1].prob, 0.7, 1e-12);
    EXPECT_EQ(merged[1].instruments->size(), 1u);  // drums alone: the set changed
    EXPECT_TRUE(merged[2].instruments && merged[2].instruments->empty());

    // Same best label, another set: still a new segment.
    const std::vector<ic::Segment> sameLabel =
        ic::mergeSegments({sound(0, 10, {{"drums", 0.9}}), sound(10, 20, {{"drums", 0.9}, {"bass", 0.6}})});
    EXPECT_EQ(sameLabel.size(), 2u);
}

// A multi-label layout replaces the label, confidence and NEXT columns with one list of the
// families present. Errors and files without sound keep their texts, which then stand in that
// column.
TEST(FormatTable, MultiLabelRowsListTheFamiliesPresent) {
    ic::FileOutcome band = success("band.wav", {{"drums", 0.912}, {"bass", 0.8}, {"guitar", 0.4}});
    band.instruments = ic::Instruments{{"drums", 0.912}, {"bass", 0.8}};
    // The first two segments name the same families in a different order, so the timeline joins
    // them: drums (0.95 + 0.85) / 2 = 90% and bass (0.8 + 0.9) / 2 = 85%. The last segment has an
    // empty list, which is shown as a text of its own and not as silence.
    band.segments = {sound(0, 10, {{"drums", 0.95}, {"bass", 0.8}}), sound(10, 20, {{"bass", 0.9}, {"drums", 0.85}}),
                     ic::Segment{20, 45, "silence", 0, true}, sound(45, 50, {})};
    ic::FileOutcome speech = success("speech.wav", {{"guitar", 0.3}, {"drums", 0.1}});
    // Set but empty: guitar at 0.3 is still in topProbs, but the row must say that nothing was
    // recognised and not name it.
    speech.instruments = ic::Instruments{};
    ic::FileOutcome quiet = success("quiet.wav", {});
    quiet.noSound = true;

    ic::TableLayout layout =
        ic::tableLayout({"band.wav", "speech.wav"}, {"drums", "bass", "guitar"}, 3, std::nullopt, false, true);
    EXPECT_EQ(ic::formatTableHeader(layout), "FILE        INSTRUMENTS\n");
    EXPECT_EQ(ic::formatTableRow(band, layout), "band.wav    drums 91.2%, bass 80.0%\n");
    EXPECT_EQ(ic::formatTableRow(speech, layout), "speech.wav  no instrument recognised\n");
    EXPECT_EQ(ic::formatTableRow(quiet, layout), "quiet.wav   no sound in file\n");
    EXPECT_EQ(ic::formatTableRow(failure("gone.wav", "file-missing", "x"), layout),
              "gone.wav    error: file not found\n");

    layout.segments = true;
    EXPECT_EQ(ic::formatTableRow(band, layout),
              "band.wav    drums 91.2%, bass 80.0%\n"
              "  0:00\u20130:20  drums 90%, bass 85%\n"
              "  0:20\u20130:45  silence\n"
              "  0:45\u20130:50  no instrument recognised\n");

    // A terminal too narrow for the list cuts it at its end.
    const ic::TableLayout narrow = ic::tableLayout({"band.wav"}, {"drums", "bass"}, 3, 30, false, true);
    const std::string row = ic::formatTableRow(band, narrow);
    // The whole row would need 10 columns for the name and gap and 23 for the list, 33 in all, so
    // the list has to be cut. The name and the first family take 21 and stay whole.
    EXPECT_LT(ic::displayWidth(row.substr(0, row.size() - 1)), 30u) << row;
    EXPECT_TRUE(row.starts_with("band.wav  drums 91.2%")) << row;
}

TEST(FormatJsonLine, MultiLabelOutcomesNameTheirInstruments) {
    ic::FileOutcome band = success("band.wav", {{"drums", 0.9}, {"bass", 0.6}, {"guitar", 0.2}});
    band.instruments = ic::Instruments{{"drums", 0.9}, {"bass", 0.6}};
    // Three kinds of segment: one family, a silence, and sound without a family. The last gets an
    // empty instruments array and, with its 0.2, a low-confidence note; the silence gets neither
    // key.
    band.segments = {sound(0, 10, {{"bass", 0.7}}), ic::Segment{10, 20, "silence", 0, true}, sound(20, 25, {})};
    const ordered_json parsed = ordered_json::parse(ic::formatJsonLine(band, 1, true));
    EXPECT_EQ(keysOf(parsed), (std::vector<std::string>{"file", "ok", "label", "confidence", "topProbs", "instruments",
                                                        "durationMs", "warnings", "segments"}));
    EXPECT_EQ(parsed["topProbs"].size(), 1u);  // --top cuts topProbs, not the families
    EXPECT_EQ(parsed["instruments"],
              ordered_json::parse(R"([{"label":"drums","prob":0.9},{"label":"bass","prob":0.6}])"));
    EXPECT_EQ(parsed["segments"],
              ordered_json::parse(R"([{"start":0.0,"end":10.0,"label":"bass","confidence":0.7,)"
                                  R"("instruments":[{"label":"bass","prob":0.7}]},)"
                                  R"({"start":10.0,"end":20.0,"label":"silence"},)"
                                  R"({"start":20.0,"end":25.0,"label":"drums","confidence":0.2,"instruments":[],)"
                                  R"("notes":["low-confidence"]}])"));
    // One-of-N outcomes have no such key.
    EXPECT_FALSE(ordered_json::parse(ic::formatJsonLine(success("a.wav", {{"drums", 0.9}}))).contains("instruments"));
}

// The families are joined with semicolons, so the list stays one CSV field and needs no quotes.
// The column stands between confidence and note in both forms, and is written empty in rows for
// silences, failures and files without a family, which keeps the later fields in place.
TEST(Csv, MultiLabelRowsHaveAnInstrumentsColumn) {
    ic::FileOutcome band = success("band.wav", {{"drums", 0.9}, {"bass", 0.6}, {"guitar", 0.55}});
    band.instruments = ic::Instruments{{"drums", 0.9}, {"bass", 0.6}, {"guitar", 0.55}};
    band.audioSeconds = 30;
    band.segments = {sound(0, 10, {{"drums", 0.9}, {"bass", 0.8}}), ic::Segment{10, 20, "silence", 0, true},
                     sound(20, 30, {})};
    ic::FileOutcome speech = success("speech.wav", {{"guitar", 0.3}});
    speech.instruments = ic::Instruments{};
    ic::FileOutcome quiet = success("q.wav", {});
    quiet.noSound = true;
    const ic::FileOutcome missing = failure("gone.wav", "file-missing", "Audio file not found: gone.wav");

    EXPECT_EQ(ic::formatCsvHeader(false, true),
              "file,label,confidence,instruments,note,error,message,audio_seconds\r\n");
    EXPECT_EQ(ic::formatCsvRows(band, false, true), "band.wav,drums,0.9000,drums;bass;guitar,,,,30.000\r\n");
    // The label and its confidence are still given when no family passed; the empty instruments
    // field is what says that none was recognised.
    EXPECT_EQ(ic::formatCsvRows(speech, false, true), "speech.wav,guitar,0.3000,,low confidence,,,\r\n");
    EXPECT_EQ(ic::formatCsvRows(quiet, false, true), "q.wav,,,,no sound in file,,,\r\n");
    EXPECT_EQ(ic::formatCsvRows(missing, false, true), "gone.wav,,,,,file-missing,file not found,\r\n");

    EXPECT_EQ(ic::formatCsvHeader(true, true),
              "file,start,end,label,confidence,instruments,note,error,message,audio_seconds\r\n");
    EXPECT_EQ(ic::formatCsvRows(band, true, true),
              "band.wav,0.000,10.000,drums,0.9000,drums;bass,,,,30.000\r\n"
              "band.wav,10.000,20.000,silence,,,,,,30.000\r\n"
              "band.wav,20.000,30.000,drums,0.2000,,low confidence,,,30.000\r\n");
    EXPECT_EQ(ic::formatCsvRows(missing, true, true), "gone.wav,,,,,,,file-missing,file not found,\r\n");
}

}  // namespace

namespace {

// Whole --json lines against their exact bytes: scripts read these lines as written.
TEST(FormatJsonLine, OutcomesBecomeTheseExactBytes) {
    // JSON has no notation for infinity or NaN. The lines below expect null for them, so one odd
    // value does not make the line unreadable.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A \x escape takes in all hex digits that follow it. It ends after BC here only because g is
    // not one; a letter from a to f in its place would be read as part of the number.
    const std::string piano = "Fl\xC3\xBCgel/Piano \xF0\x9F\x8E\xB9";

    ic::FileOutcome unicode =
        success("dir/Fl\xC3\xBCgel \xF0\x9F\x8E\xB9.wav",
                {{piano, 0.7123456789012345}, {"a\"b\\c", 0.0002}, {"ctl\x01\x1f\x7f\t\n", 1e-05}}, {"low/quiet"});
    unicode.durationMs = 100000.0;
    // The first value that switches to an exponent, written 1e+15; 123456789012345.0 in a later
    // case is still written in full with its ".0".
    unicode.audioSeconds = 1e15;

    ic::FileOutcome timeline = success("x", {{"a", 0.3}, {"b", 0.25}});
    timeline.durationMs = inf;
    // The edges of the number format in one timeline: -0.0 keeps its sign, the silence loses its
    // confidence, and the NaN becomes null without a low-confidence note, because NaN is not less
    // than any threshold.
    timeline.segments = {
        {-0.0, 2.5, "a", 0.3, false}, {2.5, 4.0, ic::silenceLabel, 0, true}, {4.0, 5.0, "b", nan, false}};

    ic::FileOutcome quiet = success("q.wav", {}, {"w"});
    quiet.noSound = true;
    quiet.audioSeconds = 3.0;
    // Given segments although the file has no sound, to show that they are dropped and the array
    // is written empty.
    quiet.segments = timeline.segments;

    ic::FileOutcome families = success("m.wav", {{"drums", 0.9}, {"bass/low", 0.5}});
    families.instruments = ic::Instruments{{"drums", 0.9}, {"bass/low", 0.5}};
    families.audioSeconds = 123456789012345.0;
    families.segments = {{0.0, 1.0, "drums", 0.8, false, ic::Instruments{{"drums", 0.8}}}};

    ic::FileOutcome unconfident = success("n.wav", {{"a", nan}});

    // The expected text is compared without parsing, so it also fixes the order of the keys, the
    // escapes and the notation of numbers. A change in any of them shows up here even if the
    // parsed value stays the same.
    struct Case {
        const char* what;
        ic::FileOutcome outcome;
        std::optional<int> topLimit;
        bool withSegments;
        std::optional<ic::ModelIdentity> model;
        std::string bytes;
    };
    const Case cases[] = {
        {"unicode, slash, quotes and controls; numbers fixed from 1e-4 to below 1e15", unicode, std::nullopt, false,
         std::nullopt,
         "{\"file\":\"dir/Fl\xC3\xBCgel \xF0\x9F\x8E\xB9.wav\",\"ok\":true,\"label\":\"" + piano +
             "\",\"confidence\":0.7123456789012345,\"topProbs\":[{\"label\":\"" + piano +
             "\",\"prob\":0.7123456789012345},{\"label\":\"a\\\"b\\\\c\",\"prob\":0.0002},"
             "{\"label\":\"ctl\\u0001\\u001f\x7f\\t\\n\",\"prob\":1e-05}],\"durationMs\":100000.0,"
             "\"audioSeconds\":1e+15,\"warnings\":[\"low/quiet\"]}"},
        {"low confidence, a cut topProbs, a timeline with a silence; non-finite numbers as null", timeline, 1, true,
         std::nullopt,
         R"({"file":"x","ok":true,"label":"a","confidence":0.3,"topProbs":[{"label":"a","prob":0.3}],)"
         R"("durationMs":null,"warnings":[],"notes":["low-confidence"],"segments":[)"
         R"({"start":-0.0,"end":2.5,"label":"a","confidence":0.3,"notes":["low-confidence"]},)"
         R"({"start":2.5,"end":4.0,"label":"silence"},{"start":4.0,"end":5.0,"label":"b","confidence":null}]})"},
        {"no sound: no label, no topProbs, no segments", quiet, std::nullopt, true, std::nullopt,
         R"({"file":"q.wav","ok":true,"durationMs":12.345678901234567,"audioSeconds":3.0,"warnings":["w"],)"
         R"("notes":["no-sound"],"segments":[]})"},
        {"a multi-label model's families", families, std::nullopt, true, std::nullopt,
         R"({"file":"m.wav","ok":true,"label":"drums","confidence":0.9,"topProbs":[{"label":"drums","prob":0.9},)"
         R"({"label":"bass/low","prob":0.5}],"instruments":[{"label":"drums","prob":0.9},)"
         R"({"label":"bass/low","prob":0.5}],"durationMs":12.345678901234567,"audioSeconds":123456789012345.0,)"
         R"("warnings":[],"segments":[{"start":0.0,"end":1.0,"label":"drums","confidence":0.8,)"
         R"("instruments":[{"label":"drums","prob":0.8}]}]})"},
        {"a NaN confidence is not low", unconfident, std::nullopt, false, std::nullopt,
         R"({"file":"n.wav","ok":true,"label":"a","confidence":null,"topProbs":[{"label":"a","prob":null}],)"
         R"("durationMs":12.345678901234567,"warnings":[]})"},
        {"a failure of a file whose name is not UTF-8, with the model",
         failure("\xFF.wav", "file-missing", "Audio file not found: /a\xFF\xE2\x82"), std::nullopt, false,
         ic::ModelIdentity{"m/dir", "0123456789ab"},
         "{\"file\":{\"bytes\":\"/y53YXY=\"},\"ok\":false,\"error\":\"file-missing\","
         "\"message\":\"Audio file not found: /a\xEF\xBF\xBD\xEF\xBF\xBD\","
         "\"model\":{\"folder\":\"m/dir\",\"hash\":\"0123456789ab\"}}"},
    };
    for (const Case& c : cases) {
        // The description is added to a failure because the cases share this one check and would
        // be hard to tell apart by their lines alone.
        EXPECT_EQ(ic::formatJsonLine(c.outcome, c.topLimit, c.withSegments, c.model), c.bytes) << c.what;
    }
}

}  // namespace
