// instrument-classify command-line parsing: what each argument list yields, and
// which ones are usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "instrument_classify_args.h"

namespace ic = instrument_classify;

namespace {

// Tests the command line as a pure function from an argument list to Options or a UsageError,
// driven by two tables. Each ParseCase row goes through ParseArguments, which compares the parsed
// fields one by one, so an option that disturbs another field is caught too. Each UsageCase row
// goes through UsageErrors, which wants the exact message. Both suites take their test names from
// the rows. The help and version texts are checked directly at the end.
struct ParseCase {
    // Becomes part of the GoogleTest test name, so it must be unique within the table and hold
    // only letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> inputs;
    std::optional<std::string> modelDir = std::nullopt;
    bool json = false;
    // 0 means that no count was given. It cannot be mistaken for a user's value, since the parser
    // accepts only 1 to 256.
    int jobs = 0;
    std::optional<int> top = std::nullopt;
    bool verbose = false;
    bool help = false;
    bool csv = false;
    bool segments = false;
    bool labels = false;
    bool version = false;
    // Three states: nullopt when neither option is given, true for --progress, false for
    // --no-progress.
    std::optional<bool> progress = std::nullopt;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Rows fill ParseCase by position and fields left off the end keep their defaults, which is why a
// late field needs placeholders before it. In the "top" row, nullopt, false and 0 stand for
// modelDir, json and jobs before the 5 reaches top. A field inserted in the middle of the struct
// would shift the values of the rows below it, so new ones belong at the end. Note the precedence
// the rows fix: help wins over version, and both win over errors elsewhere in the list.
const ParseCase parseCases[] = {
    {"files_and_folders", {"a.wav", "clips", "b.flac"}, {"a.wav", "clips", "b.flac"}},
    {"model_separate", {"--model", "m", "a.wav"}, {"a.wav"}, "m"},
    {"model_equals", {"--model=dir/with=sign", "a.wav"}, {"a.wav"}, "dir/with=sign"},
    {"model_short", {"a.wav", "-m", "m"}, {"a.wav"}, "m"},
    {"model_last_wins", {"-m", "one", "--model", "two", "a.wav"}, {"a.wav"}, "two"},
    {"json_after_inputs", {"a.wav", "--json"}, {"a.wav"}, std::nullopt, true},
    {"jobs_long", {"--jobs", "4", "a.wav"}, {"a.wav"}, std::nullopt, false, 4},
    {"jobs_equals", {"--jobs=3", "a.wav"}, {"a.wav"}, std::nullopt, false, 3},
    {"jobs_short", {"-j", "2", "a.wav"}, {"a.wav"}, std::nullopt, false, 2},
    {"top", {"--top", "5", "a.wav"}, {"a.wav"}, std::nullopt, false, 0, 5},
    {"verbose", {"-v", "a.wav", "--verbose"}, {"a.wav"}, std::nullopt, false, 0, std::nullopt, true},
    {"everything", {"--json", "-j", "8", "--top=2", "--model", "m", "-v", "x", "y"}, {"x", "y"}, "m", true, 8, 2, true},
    {"double_dash_ends_options", {"--json", "--", "-odd.wav", "--help"}, {"-odd.wav", "--help"}, std::nullopt, true},
    {"lone_dash_is_an_input", {"-"}, {"-"}},
    {"help_alone", {"--help"}, {}, std::nullopt, false, 0, std::nullopt, false, true},
    {"help_short", {"-h"}, {}, std::nullopt, false, 0, std::nullopt, false, true},
    {"help_beats_errors", {"--bogus", "--jobs", "0", "-h"}, {}, std::nullopt, false, 0, std::nullopt, false, true},
    {"csv_with_segments",
     {"--csv", "a.wav", "--segments"},
     {"a.wav"},
     std::nullopt,
     false,
     0,
     std::nullopt,
     false,
     false,
     true,
     true},
    {"json_with_segments",
     {"--segments", "--json", "a.wav"},
     {"a.wav"},
     std::nullopt,
     true,
     0,
     std::nullopt,
     false,
     false,
     false,
     true},
    {"labels_needs_no_inputs",
     {"--labels", "-m", "m"},
     {},
     "m",
     false,
     0,
     std::nullopt,
     false,
     false,
     false,
     false,
     true},
    {"version_alone", {"--version"}, {}, std::nullopt, false, 0, std::nullopt, false, false, false, false, false, true},
    {"version_beats_errors",
     {"--bogus", "--version"},
     {},
     std::nullopt,
     false,
     0,
     std::nullopt,
     false,
     false,
     false,
     false,
     false,
     true},
    {"help_beats_version", {"--version", "-h"}, {}, std::nullopt, false, 0, std::nullopt, false, true},
    {"progress_forced",
     {"--progress", "a.wav"},
     {"a.wav"},
     std::nullopt,
     false,
     0,
     std::nullopt,
     false,
     false,
     false,
     false,
     false,
     false,
     true},
    {"no_progress_last_wins",
     {"--progress", "a.wav", "--no-progress"},
     {"a.wav"},
     std::nullopt,
     false,
     0,
     std::nullopt,
     false,
     false,
     false,
     false,
     false,
     false,
     false},
};

class ParseArguments : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArguments, YieldsOptions) {
    const ParseCase& c = GetParam();
    // A UsageError thrown here is not caught, so GoogleTest reports the row as failed.
    const ic::Options options = ic::parseArguments(c.args);
    EXPECT_EQ(options.inputs, c.inputs);
    EXPECT_EQ(options.modelDir, c.modelDir);
    EXPECT_EQ(options.json, c.json);
    EXPECT_EQ(options.jobs, c.jobs);
    EXPECT_EQ(options.top, c.top);
    EXPECT_EQ(options.verbose, c.verbose);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.csv, c.csv);
    EXPECT_EQ(options.segments, c.segments);
    EXPECT_EQ(options.labels, c.labels);
    EXPECT_EQ(options.version, c.version);
    // Comparing the optionals keeps "not given" apart from "switched off": a row without a
    // progress option expects nullopt, and false would fail it.
    EXPECT_EQ(options.progress, c.progress);
}

// The last argument names each instance after its row, giving
// Table/ParseArguments.YieldsOptions/model_short instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Table, ParseArguments, ::testing::ValuesIn(parseCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // the UsageError's exact text
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// Messages quote the option as it was typed, so "-j" and "--jobs" give different texts for the
// same fault. An unknown option is quoted whole, with its "=red". In "jobs_negative" the "-3"
// after -j is taken as its value, not as another option, and so fails the range check. A missing
// model value and an empty one have separate messages.
const UsageCase usageCases[] = {
    {"no_arguments", {}, "no audio files or folders given"},
    {"options_only", {"--json", "-j", "2"}, "no audio files or folders given"},
    {"unknown_long", {"--bogus", "a.wav"}, "unknown option '--bogus'"},
    {"unknown_short", {"-x", "a.wav"}, "unknown option '-x'"},
    {"unknown_with_value", {"--colour=red", "a.wav"}, "unknown option '--colour=red'"},
    {"model_without_value", {"a.wav", "--model"}, "--model needs a value"},
    {"model_empty", {"--model=", "a.wav"}, "--model needs a model directory"},
    {"jobs_zero", {"--jobs", "0", "a.wav"}, "--jobs needs a whole number from 1 to 256, got '0'"},
    {"jobs_negative", {"-j", "-3", "a.wav"}, "-j needs a whole number from 1 to 256, got '-3'"},
    {"jobs_text", {"--jobs=many", "a.wav"}, "--jobs needs a whole number from 1 to 256, got 'many'"},
    {"jobs_trailing_garbage", {"--jobs", "3x", "a.wav"}, "--jobs needs a whole number from 1 to 256, got '3x'"},
    {"jobs_too_many", {"--jobs", "257", "a.wav"}, "--jobs needs a whole number from 1 to 256, got '257'"},
    {"jobs_empty", {"--jobs=", "a.wav"}, "--jobs needs a whole number from 1 to 256, got ''"},
    {"top_zero", {"--top", "0", "a.wav"}, "--top needs a whole number from 1 to 1000, got '0'"},
    {"flag_with_value", {"--json=yes", "a.wav"}, "--json takes no value"},
    {"json_and_csv", {"--json", "--csv", "a.wav"}, "--json and --csv cannot be used together"},
    {"segments_with_value", {"--segments=1", "a.wav"}, "--segments takes no value"},
    {"progress_with_value", {"--no-progress=1", "a.wav"}, "--no-progress takes no value"},
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, ThrowWithMessage) {
    const UsageCase& c = GetParam();
    try {
        ic::parseArguments(c.args);
        // FAIL records the failure and returns from the test, so a list that is wrongly accepted
        // cannot pass unnoticed.
        FAIL() << "no UsageError";
    } catch (const ic::UsageError& error) {
        EXPECT_STREQ(error.what(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UsageErrors, ::testing::ValuesIn(usageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsageText, NamesEveryOptionAndTheDefaultModel) {
    const std::string text = ic::usageText("/opt/models/instrument-family (source tree)");
    // The last entry is no option but a figure the text must mention. "--progress" needs its own
    // entry in the text, because "--no-progress" does not contain it.
    for (const char* option : {"--model", "--jobs", "--json", "--csv", "--segments", "--labels", "--top", "--verbose",
                               "--progress", "--no-progress", "--help", "--version", "35%"}) {
        // EXPECT rather than ASSERT, so one run lists each missing entry.
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    EXPECT_NE(text.find("default: /opt/models/instrument-family (source tree)"), std::string::npos);
}

TEST(VersionText, NamesTheToolItsVersionAndTheModel) {
    const std::string text = ic::versionText("instrument-family", "/opt/models/instrument-family, installed");
    // Only the tool's name is fixed here, not the version number after it, so a new version leaves
    // the test valid.
    EXPECT_TRUE(text.starts_with("instrument-classify ")) << text;
    EXPECT_TRUE(text.ends_with("\nmodel: instrument-family (/opt/models/instrument-family, installed)\n")) << text;
    // Together with the ending checked above, two line feeds mean exactly one line for the tool
    // and one for the model.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace
