// instrument-classify output: the JSON line of one file, the table, percentages,
// and how classifier errors become outcomes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "instrument_classify_format.h"
#include "service/HelperError.h"

namespace ic = instrument_classify;
using nlohmann::ordered_json;

namespace {

// Builds a successful outcome whose label and confidence come from the first entry of `top`, so
// callers list the most probable label first. An empty `top` gives "Unknown" with confidence 0.
ic::FileOutcome success(const std::string& file, const std::vector<coreml::TopProbability>& top,
                        std::vector<std::string> warnings = {}) {
    ic::FileOutcome outcome;
    outcome.file = file;
    outcome.ok = true;
    outcome.result.label = top.empty() ? "Unknown" : top[0].label;
    outcome.result.confidence = top.empty() ? 0 : top[0].prob;
    outcome.result.topProbs = top;
    outcome.result.warnings = std::move(warnings);
    // Has many digits on purpose, so that a formatter that shortens doubles fails the exact
    // comparison after parsing.
    outcome.durationMs = 12.345678901234567;
    return outcome;
}

// Leaves `ok` and the result at their defaults; the tests rely on `ok` being false there.
ic::FileOutcome failure(const std::string& file, const std::string& code, const std::string& message) {
    ic::FileOutcome outcome;
    outcome.file = file;
    outcome.error = code;
    outcome.message = message;
    return outcome;
}

// ordered_json keeps keys in the order they were parsed, so comparing this list checks the order
// of the fields as well as their names.
std::vector<std::string> keysOf(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// The cases sit around the rounding steps: 0.00049 is 0.049% and shows as 0.0%, 0.12345 is 12.345%
// and shows as 12.3%, and 0.99996 is 99.996%, which rounds up to 100.0%.
TEST(FormatPercent, OneDecimal) {
    const std::pair<double, const char*> cases[] = {
        {0.9123, "91.2%"}, {1.0, "100.0%"}, {0.0, "0.0%"}, {0.00049, "0.0%"}, {0.12345, "12.3%"}, {0.99996, "100.0%"}};
    for (const auto& [probability, text] : cases) EXPECT_EQ(ic::formatPercent(probability), text) << probability;
}

// The file name holds quotes, a backslash, a non-ASCII letter and a newline, which the formatter
// must escape and the parser must give back unchanged.
TEST(FormatJsonLine, SuccessCarriesTheResponseFieldsAndReadsBack) {
    const ic::FileOutcome outcome =
        success("clips/\"odd\" name\\é\n.wav", {{"keyboard", 0.7123456789012345}, {"organ", 0.2}, {"bass", 0.0876543210987655}},
                {"clipped"});
    const std::string line = ic::formatJsonLine(outcome);
    // One outcome has to stay on one line, so the newline in the name may appear only in its
    // escaped form.
    EXPECT_EQ(line.find('\n'), std::string::npos);

    const ordered_json parsed = ordered_json::parse(line);
    EXPECT_EQ(keysOf(parsed), (std::vector<std::string>{"file", "ok", "label", "confidence", "topProbs",
                                                         "durationMs", "warnings"}));
    EXPECT_EQ(parsed["file"], outcome.file);
    EXPECT_EQ(parsed["ok"], true);
    EXPECT_EQ(parsed["label"], "keyboard");
    EXPECT_EQ(parsed["confidence"].get<double>(), 0.7123456789012345);  // exact round trip
    EXPECT_EQ(parsed["durationMs"].get<double>(), outcome.durationMs);
    // An ASSERT, because the loop below indexes three entries and must not run on a shorter array.
    ASSERT_EQ(parsed["topProbs"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(keysOf(parsed["topProbs"][i]), (std::vector<std::string>{"label", "prob"}));
        EXPECT_EQ(parsed["topProbs"][i]["label"], outcome.result.topProbs[i].label);
        EXPECT_EQ(parsed["topProbs"][i]["prob"].get<double>(), outcome.result.topProbs[i].prob);
    }
    EXPECT_EQ(parsed["warnings"], ordered_json::array({"clipped"}));
}

// The limit shortens the topProbs array and leaves the label alone. No limit keeps the three
// entries, and a limit of 50 is no error: it also gives three.
TEST(FormatJsonLine, TopLimitCutsTopProbsOnly) {
    const ic::FileOutcome outcome = success("a.wav", {{"a", 0.5}, {"b", 0.3}, {"c", 0.2}});
    const std::pair<std::optional<int>, size_t> cases[] = {{std::nullopt, 3}, {1, 1}, {2, 2}, {3, 3}, {50, 3}};
    for (const auto& [limit, expected] : cases) {
        const ordered_json parsed = ordered_json::parse(ic::formatJsonLine(outcome, limit));
        EXPECT_EQ(parsed["topProbs"].size(), expected);
        EXPECT_EQ(parsed["label"], "a");
    }
}

// A result without labels still carries topProbs and warnings as empty arrays, so a reader of the
// JSON can loop over them without first checking that the keys exist.
TEST(FormatJsonLine, EmptyResultKeepsEmptyArrays) {
    const ordered_json parsed = ordered_json::parse(ic::formatJsonLine(success("quiet.wav", {})));
    EXPECT_EQ(parsed["label"], "Unknown");
    EXPECT_EQ(parsed["confidence"].get<double>(), 0.0);
    EXPECT_EQ(parsed["topProbs"], ordered_json::array());
    EXPECT_EQ(parsed["warnings"], ordered_json::array());
}

// A failed file has no label, confidence or duration keys at all, rather than empty ones. The
// quotes and the tab in the message check that error text is escaped like a file name.
TEST(FormatJsonLine, FailureHasFileOkErrorMessageOnly) {
    const ic::FileOutcome outcome = failure("/tmp/x.wav", "file-missing", "file not found: \"/tmp/x.wav\"\t!");
    const ordered_json parsed = ordered_json::parse(ic::formatJsonLine(outcome));
    EXPECT_EQ(keysOf(parsed), (std::vector<std::string>{"file", "ok", "error", "message"}));
    EXPECT_EQ(parsed["ok"], false);
    EXPECT_EQ(parsed["error"], "file-missing");
    EXPECT_EQ(parsed["message"], outcome.message);
}

// File names on Linux are plain bytes and need not be UTF-8. The bytes 0xff and 0xfe cannot occur
// in UTF-8, so each is replaced by U+FFFD, whose encoding is EF BF BD: two bad bytes give two
// replacements, and the line still parses.
TEST(FormatJsonLine, InvalidUtf8InAFileNameStillGivesValidJson) {
    const ic::FileOutcome outcome = failure("bad\xff\xfe.wav", "helper-error", "cannot open bad\xff.wav");
    const std::string line = ic::formatJsonLine(outcome);
    const ordered_json parsed = ordered_json::parse(line);
    EXPECT_EQ(parsed["file"], "bad\xEF\xBF\xBD\xEF\xBF\xBD.wav");  // U+FFFD each
    EXPECT_EQ(parsed["message"], "cannot open bad\xEF\xBF\xBD.wav");
}

// Mixes long, non-ASCII, failed and empty rows, because a column's width depends on the rows
// together. The accented name takes 16 bytes but 15 columns, as many as "clips/piano.wav", so
// padding by bytes would shift its row.
TEST(FormatTable, AlignsColumnsAndShowsErrorsInline) {
    const std::vector<ic::FileOutcome> outcomes = {
        success("clips/piano.wav", {{"keyboard", 0.9123}, {"mallet", 0.041}, {"organ", 0.02}, {"bass", 0.01}}),
        success("clips/\xC3\xA9lan.flac", {{"strings", 0.5}, {"vocal", 0.25}, {"synth", 0.25}}),  // é: one column
        failure("missing.wav", "file-missing", "file not found: missing.wav"),
        success("silent\n.wav", {}),
        failure("broken.ogg", "invalid-request", "cannot decode\nbroken.ogg"),
    };
    // Labels under NEXT are padded to 8 columns like those under LABEL, the width of "keyboard",
    // so each label and percentage pair spans 15. An error message runs across the remaining
    // columns without widening them. Newlines in names and messages become "?", which keeps each
    // outcome on its own row.
    const std::string expected =
        "FILE             LABEL     CONFIDENCE  NEXT\n"
        "clips/piano.wav  keyboard       91.2%  mallet     4.1%  organ      2.0%\n"
        "clips/\xC3\xA9lan.flac  strings        50.0%  vocal     25.0%  synth     25.0%\n"
        "missing.wav      error: file not found: missing.wav\n"
        "silent?.wav      Unknown         0.0%\n"
        "broken.ogg       error: cannot decode?broken.ogg\n";
    // The count of 3 includes the leading label: the first row shows "mallet" and "organ" as the
    // next ones and drops "bass".
    EXPECT_EQ(ic::formatTable(outcomes, 3), expected);
}

// With one label there is nothing to follow the leading one, so the NEXT heading disappears too.
// Two labels bring it back with a single pair, and the padding there still fits "brass", five
// columns wide.
TEST(FormatTable, LabelsShownSetsTheNextColumns) {
    const std::vector<ic::FileOutcome> outcomes = {
        success("a.wav", {{"brass", 0.6}, {"reed", 0.3}, {"flute", 0.1}})};
    EXPECT_EQ(ic::formatTable(outcomes, 1),
              "FILE   LABEL  CONFIDENCE\n"
              "a.wav  brass       60.0%\n");
    EXPECT_EQ(ic::formatTable(outcomes, 2),
              "FILE   LABEL  CONFIDENCE  NEXT\n"
              "a.wav  brass       60.0%  reed   30.0%\n");
    // More labels asked for than the model has: the row simply ends.
    EXPECT_EQ(ic::formatTable(outcomes, 10),
              "FILE   LABEL  CONFIDENCE  NEXT\n"
              "a.wav  brass       60.0%  reed   30.0%  flute  10.0%\n");
}

TEST(FormatTable, NoRowsGivesHeaderOnly) {
    // The NEXT heading follows from the requested count of 3, not from the rows, so it appears
    // even for an empty list. Each column is then as wide as its heading.
    EXPECT_EQ(ic::formatTable({}, 3), "FILE  LABEL  CONFIDENCE  NEXT\n");
}

// `classifyOutcome` must turn an exception into a failed outcome instead of letting it escape.
// Each HelperError kind has its own code, while another std::exception falls back to
// "helper-error"; the message is kept in both cases.
TEST(ClassifyOutcome, MapsErrorsToCodesAndKeepsMessages) {
    struct Case {
        std::function<coreml::ClassificationResult(const std::string&)> classify;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {[](const std::string& f) -> coreml::ClassificationResult {
             throw coreml::HelperError::fileMissing("no such file: " + f);
         },
         "file-missing", "no such file: x.wav"},
        {[](const std::string&) -> coreml::ClassificationResult {
             throw coreml::HelperError::modelMissing("no model");
         },
         "model-missing", "no model"},
        {[](const std::string&) -> coreml::ClassificationResult {
             throw coreml::HelperError::invalidRequest("cannot decode");
         },
         "invalid-request", "cannot decode"},
        {[](const std::string&) -> coreml::ClassificationResult { throw std::runtime_error("torch said no"); },
         "helper-error", "torch said no"},
    };
    for (const Case& c : cases) {
        const ic::FileOutcome outcome = ic::classifyOutcome("x.wav", c.classify);
        EXPECT_EQ(outcome.file, "x.wav");
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, c.code);
        EXPECT_EQ(outcome.message, c.message);
    }

    // Returning the argument as the label shows that the file name reaches the classifier.
    const ic::FileOutcome outcome = ic::classifyOutcome("y.wav", [](const std::string& f) {
        coreml::ClassificationResult result;
        result.label = f;
        result.confidence = 0.5;
        return result;
    });
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.result.label, "y.wav");
    // Only a lower bound is checked, since the measured time varies from run to run.
    EXPECT_GE(outcome.durationMs, 0.0);
    EXPECT_TRUE(outcome.error.empty());
}

}  // namespace
