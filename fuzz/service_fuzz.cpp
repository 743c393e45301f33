// The service loop end to end, fuzzed: the input reaches serve() through a pipe in
// pieces of fuzzed sizes, so lines are cut across reads anywhere (inside a UTF-8
// sequence, between CR and LF, in the middle of a key). Every line must get exactly one
// answer, each a compact JSON object with an integer "id" and a boolean "ok" ending in
// LF, and serve must return once the input ends.
//
// The first byte seeds the piece sizes; the rest is the input. No model is configured
// at the start and the process works in an empty folder, so a classification is
// answered without reading any file unless an input configures one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "engine/CoreMLClassifier.h"
#include "service/JsonLineWriter.h"
#include "service/Service.h"
#include "support/TempFiles.h"
#include "support/TestRuntime.h"

using namespace coreml;

namespace {

[[noreturn]] void fail(const std::string& what, std::string_view output) {
    std::fprintf(stderr, "service_fuzz invariant: %s\n  output: %.*s\n", what.c_str(),
                 static_cast<int>(std::min<size_t>(output.size(), 400)), output.data());
    std::abort();
}

CoreMLClassifier& classifier() {
    static CoreMLClassifier* instance = [] {
        std::filesystem::current_path(testing::makeTempSubdir("service-fuzz-cwd"));
        return new CoreMLClassifier(ClassifierOptions{.melConcurrency = 1, .runtime = testing::runtimeOptions()});
    }();
    return *instance;
}

// Writes `input` to `fd` in pieces whose sizes follow `seed`, then closes it.
void feed(int fd, std::string_view input, uint8_t seed) {
    uint32_t state = seed * 2654435761U + 1;
    while (!input.empty()) {
        state = state * 1103515245U + 12345U;
        const size_t piece = std::min<size_t>(input.size(), 1 + (state >> 16) % 64);
        const ssize_t written = ::write(fd, input.data(), piece);
        if (written <= 0) break;
        input.remove_prefix(static_cast<size_t>(written));
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    CoreMLClassifier& c = classifier();
    ScopedLogSink quiet([](std::string_view) {});
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    const int out = ::memfd_create("service-fuzz-out", MFD_CLOEXEC);
    if (out < 0) fail("no memfd", "");
    std::thread writer(feed, fds[1], input, data[0]);
    {
        JsonLineWriter responses(out);
        TansywickCoreMLHelper::serve(fds[0], responses, c);
    }
    writer.join();
    ::close(fds[0]);

    std::string output(static_cast<size_t>(::lseek(out, 0, SEEK_END)), '\0');
    if (::pread(out, output.data(), output.size(), 0) != static_cast<ssize_t>(output.size())) fail("short read", "");
    ::close(out);
    size_t lines = 0;
    for (const char byte : input) lines += byte == '\n';
    if (!input.empty() && input.back() != '\n') ++lines;
    size_t answers = 0;
    for (size_t start = 0; start < output.size();) {
        const size_t end = output.find('\n', start);
        if (end == std::string::npos) fail("an answer without LF", output);
        const nlohmann::json answer =
            nlohmann::json::parse(output.begin() + static_cast<std::ptrdiff_t>(start),
                                  output.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_number_integer() ||
            !answer.contains("ok") || !answer["ok"].is_boolean()) {
            fail("an answer that is not a response", output);
        }
        ++answers;
        start = end + 1;
    }
    if (answers != lines) fail(std::to_string(lines) + " lines, " + std::to_string(answers) + " answers", output);
    return 0;
}
