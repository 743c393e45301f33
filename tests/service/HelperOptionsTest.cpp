// The helper's --help, -h and --version: texts on stdout, exit 0, nothing read from
// stdin; any other first argument is still a model directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "service/HelperOptions.h"
#include "support/ServiceProcess.h"
#include "support/TestModels.h"

namespace coreml {
namespace {

namespace helper = TansywickCoreMLHelper;

// Tests the choice of start option directly through `startOption`, then through the built helper,
// whose output, exit status and log show what it did. Only an exact first argument counts, so
// another spelling, or an option in second place, leaves the helper serving. A model directory
// whose name looks like an option is reached by writing a path to it.
TEST(HelperOptions, OnlyTheThreeExactFirstArgumentsAreOptions) {
    struct Case {
        std::vector<const char*> argv;
        helper::StartOption expected;
    };
    const Case cases[] = {
        {{"coreml-helper"}, helper::StartOption::serve},
        {{"coreml-helper", "--help"}, helper::StartOption::help},
        {{"coreml-helper", "-h"}, helper::StartOption::help},
        {{"coreml-helper", "--version"}, helper::StartOption::version},
        {{"coreml-helper", "./--help"}, helper::StartOption::serve},
        {{"coreml-helper", "--HELP"}, helper::StartOption::serve},
        {{"coreml-helper", "--help=1"}, helper::StartOption::serve},
        {{"coreml-helper", "models/x", "--help"}, helper::StartOption::serve},
        {{"coreml-helper", "-v"}, helper::StartOption::serve},
    };
    for (const Case& c : cases) {
        // The first case has only the program's name, so there is no argument to show.
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
        // These arrays lack the null pointer that ends main's argv, so the count alone marks their
        // end.
        EXPECT_EQ(helper::startOption(static_cast<int>(c.argv.size()), c.argv.data()), c.expected);
    }
}

TEST(HelperOptions, HelpAndVersionAnswerOnStdoutAndExit) {
    struct Case {
        const char* argument;
        std::string expectedOut;
    };
    // The version number is not fixed here: this run's output is checked for its form, then serves
    // as the expected text when the same option is run again with a request waiting.
    const testing::ProcessResult version = testing::runProcess(HELPER_EXE, {"--version"}, "");
    EXPECT_TRUE(std::regex_match(version.standardOutput, std::regex("coreml-helper [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.standardOutput;
    const Case cases[] = {
        {"--help", helper::usageText()}, {"-h", helper::usageText()}, {"--version", version.standardOutput}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // A request on stdin would be answered if the helper served: it must not.
        const testing::ProcessResult run =
            testing::runProcess(HELPER_EXE, {c.argument}, "{\"id\":1,\"type\":\"ping\"}\n");
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.standardOutput, c.expectedOut);
        // Even the log stays empty, so the option is answered before anything that would write to
        // it.
        EXPECT_EQ(run.standardError, "");
    }
    const std::string usage = helper::usageText();
    // Pieces a host's author relies on: the request forms, the error codes and the way to name a
    // directory called --help.
    for (const char* part :
         {"Usage: coreml-helper [MODEL_DIR]", "{\"id\":1,\"type\":\"configure\",\"modelPath\":",
          "{\"id\":2,\"type\":\"classify\",\"filePath\":", "\"ok\":true", "model-missing", "file-missing",
          "invalid-request", "helper-error", "malformed-json", "stderr", "./--help"}) {
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    }
}

TEST(HelperOptions, ADirectoryNamedLikeAnOptionIsStillAModel) {
    const std::string parent = testing::makeTempSubdir("opt");
    testing::writeModelDirAt(std::filesystem::path(parent) / "--help",
                             "def forward(self, x):\n    return torch.tensor([1.0, 0.0])", {"a", "b"});
    // The argument ends in "/./--help" and so is not equal to the option. Standard input is empty,
    // so the helper loads the model, finds no request and exits.
    const testing::ProcessResult run =
        testing::runProcess(HELPER_EXE, {(std::filesystem::path(parent) / "./--help").string()}, "");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput, "");
    // With no request there is no answer, so the log alone shows that the model was loaded.
    EXPECT_NE(run.standardError.find("loaded CoreML model: "), std::string::npos) << run.standardError;
}

}  // namespace
}  // namespace coreml
