// The shipped model through the command line: each example is named by its family (the
// piano's with the bass and guitar it is taken for), and noise of three colours by none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/AudioFiles.h"
#include "support/ServiceProcess.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs the built program as a child process on audio files, parses its output as one JSON object
// per line, and compares the families found per file with a fixed table. Both tests go through
// instrumentsByFile, one with the example recordings, the other with noise generated into a
// temporary folder. The source folder and the program's path are macros set by the build.
const std::string shippedModel = std::string(PROJECT_SOURCE_DIR) + "/models/instrument-family";

// The families each file's JSON line names present, by file name.
std::map<std::string, std::vector<std::string>> instrumentsByFile(const std::vector<std::string>& files) {
    std::vector<std::string> args = {"--model", shippedModel, "--json", "--jobs", "2"};
    args.insert(args.end(), files.begin(), files.end());
    const coreml::testing::ProcessResult run = coreml::testing::runProcess(INSTRUMENT_CLASSIFY_EXE, args, "");
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    std::map<std::string, std::vector<std::string>> found;
    std::istringstream lines(run.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        const json result = json::parse(line);
        // Indexing creates the entry even when the loop below adds nothing, so a file without
        // families appears with an empty list and not as a missing key.
        std::vector<std::string>& names = found[fs::path(result["file"].get<std::string>()).filename().string()];
        for (const json& instrument : result.at("instruments")) names.push_back(instrument["label"]);
    }
    return found;
}

TEST(InstrumentClassifyShippedModel, ExamplesAreNamedByTheirFamilies) {
    // The lists are compared in order: for the piano, keyboard has to come before guitar.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"drum-pattern.m4a", {"drums"}},     {"flute-melody.mp3", {"flute"}},
        {"guitar-chords.ogg", {"guitar"}},   {"piano-phrase.wav", {"keyboard", "guitar"}},
        {"trumpet-fanfare.opus", {"brass"}}, {"violin-phrase.flac", {"strings"}},
    };
    std::vector<std::string> files;
    for (const auto& [file, families] : expected)
        files.push_back(std::string(PROJECT_SOURCE_DIR) + "/examples/" + file);
    EXPECT_EQ(instrumentsByFile(files), expected);
}

TEST(InstrumentClassifyShippedModel, NoiseIsNamedByNone) {
    // Must outlive the program's run below, which reads the files written here.
    const coreml::testing::TempDir dir;
    const int rate = 22050;
    const size_t count = static_cast<size_t>(rate) * 8;
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> white(count), pink(count), brown(count);
    // Pink by Paul Kellet's three-pole filter of white noise, brown as leaky integrated white.
    float b0 = 0, b1 = 0, b2 = 0, integrated = 0;
    for (size_t n = 0; n < count; ++n) {
        // One random value per step feeds all three signals, which therefore differ only in their
        // filtering.
        const float w = uniform(generator);
        white[n] = 0.3f * w;
        b0 = 0.99765f * b0 + w * 0.0990460f;
        b1 = 0.96300f * b1 + w * 0.2965164f;
        b2 = 0.57000f * b2 + w * 1.0526913f;
        pink[n] = 0.08f * (b0 + b1 + b2 + w * 0.1848f);
        // The factor just below 1 lets old input fade; a plain running sum would drift ever
        // further from zero.
        integrated = 0.998f * integrated + 0.02f * w;
        brown[n] = 0.5f * integrated;
    }
    std::vector<std::string> files;
    for (const auto& [name, samples] :
         {std::pair{"white.wav", &white}, std::pair{"pink.wav", &pink}, std::pair{"brown.wav", &brown}}) {
        files.push_back((dir / name).string());
        coreml::testing::writeWav(files.back(), *samples, 1, rate);
    }
    // Naming each file with an empty list also catches a file the program printed no line for,
    // which an empty map could not.
    const std::map<std::string, std::vector<std::string>> none = {
        {"brown.wav", {}}, {"pink.wav", {}}, {"white.wav", {}}};
    EXPECT_EQ(instrumentsByFile(files), none);
}

}  // namespace
