// What a user hands instrument-classify, fuzzed: the command line's arguments, a
// --files-from list (line- or NUL-separated) and a --resume results file.
//
// The first byte picks the part; the rest is its input. Arguments (NUL-separated)
// either parse or throw UsageError. A list never yields an empty entry, a LF in a
// line-separated entry or a NUL in any. A results file is either refused and left byte
// for byte, or accepted, keeping every complete line and dropping nothing but a cut
// last line that begins one of the tool's own lines. Nothing else may escape.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "instrument_classify_args.h"
#include "instrument_classify_batch.h"
#include "instrument_classify_format.h"

namespace ic = instrument_classify;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "cli_fuzz invariant: %s\n", what);
    std::abort();
}

std::string scratchPath(const char* what) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/cli-fuzz-" + std::to_string(getpid()) + "-" + what;
}

void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void fuzzArguments(std::string_view input) {
    std::vector<std::string> args;
    for (size_t start = 0; start <= input.size();) {
        const size_t end = std::min(input.find('\0', start), input.size());
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    try {
        const ic::Options options = ic::parseArguments(args);
        if (options.json && options.csv) fail("--json and --csv both accepted");
        if (options.jobs < 0) fail("negative --jobs");
    } catch (const ic::UsageError&) {
        // a command line that cannot run is told so
    }
}

void fuzzList(std::string_view input, bool nulSeparated) {
    const std::string path = scratchPath("list");
    writeFile(path, input);
    try {
        for (const std::string& entry : ic::readFileList(path, nulSeparated)) {
            if (entry.empty()) fail("an empty list entry");
            if (entry.find('\0') != std::string::npos) fail("a NUL inside an entry");
            if (!nulSeparated && entry.find('\n') != std::string::npos) fail("a LF inside a line-separated entry");
        }
    } catch (const std::runtime_error&) {
        if (nulSeparated || input.find('\0') == std::string_view::npos) fail("a list refused without a NUL in a line");
    }
    unlink(path.c_str());
}

void fuzzResume(std::string_view input) {
    const std::string path = scratchPath("out.jsonl");
    writeFile(path, input);
    try {
        const ic::ResumeLog log(path, ic::ModelIdentity{"m", "0123456789ab"});
        const std::string after = readFile(path);
        const size_t complete = input.rfind('\n') == std::string_view::npos ? 0 : input.rfind('\n') + 1;
        if (after != input.substr(0, complete) && after != input) fail("an accepted file lost more than a cut line");
        if (after != input && !ic::jsonLineStart.starts_with(input.substr(complete, ic::jsonLineStart.size()))) {
            fail("a cut last line that is not the start of a line of ours was dropped");
        }
    } catch (const ic::ResumeRefused&) {
        if (readFile(path) != input) fail("a refused file was changed");
    }
    unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: fuzzArguments(input); break;
        case 1: fuzzList(input, false); break;
        case 2: fuzzList(input, true); break;
        default: fuzzResume(input); break;
    }
    return 0;
}
