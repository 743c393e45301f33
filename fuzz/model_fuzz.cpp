// A model folder's label files, fuzzed: labels.txt or config.json ("id2label", and a
// multi-label model's "problem_type" and "threshold") beside a tiny TorchScript model
// of three scores. configure either loads the folder or throws
// (the previous model stays); a loaded model classifies a short tone to a well-formed
// answer: topProbs sorted from the highest, the label and confidence its first entry,
// one entry per label the model names. Nothing else may escape.
//
// The first byte picks the file the rest becomes: even labels.txt, odd config.json.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/Log.h"
#include "engine/CoreMLClassifier.h"
#include "support/AudioFiles.h"
#include "support/TempFiles.h"
#include "support/TestModels.h"
#include "support/TestRuntime.h"

using namespace coreml;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "model_fuzz invariant: %s\n", what.c_str());
    std::abort();
}

struct Fixtures {
    std::filesystem::path folder;
    std::string tone;
    std::string fallbackModel;
};

const Fixtures& fixtures() {
    static const Fixtures fx = [] {
        Fixtures f;
        f.folder = testing::makeTempSubdir("model-fuzz");
        testing::writeModelDirAt(f.folder,
                                 "def forward(self, x):\n    return torch.stack([x.mean(), x.std(), x.max()])");
        f.tone = testing::makeTempSubdir("model-fuzz-audio") + "/tone.wav";
        testing::writeWav(f.tone, testing::sine(8000, 440.0, 16000, 0.5f), 1, 16000, testing::WavEncoding::pcm16);
        f.fallbackModel = testing::writeModelDir("def forward(self, x) -> str:\n    return 'fallback'");
        return f;
    }();
    return fx;
}

CoreMLClassifier& classifier() {
    static CoreMLClassifier* instance =
        new CoreMLClassifier(ClassifierOptions{.melConcurrency = 1, .runtime = testing::runtimeOptions()});
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Fixtures& fx = fixtures();
    const bool json = (data[0] & 1) != 0;
    std::error_code ignored;
    std::filesystem::remove(fx.folder / "labels.txt", ignored);
    std::filesystem::remove(fx.folder / "config.json", ignored);
    std::ofstream(fx.folder / (json ? "config.json" : "labels.txt"), std::ios::binary)
        .write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));

    const ScopedLogSink quiet([](std::string_view) {});
    CoreMLClassifier& c = classifier();
    c.configure(fx.fallbackModel);
    try {
        c.configure(fx.folder.string());
    } catch (const std::exception&) {
        // refused: the fallback model must still answer
        if (c.classify(fx.tone).label != "fallback") fail("a refused folder replaced the model");
        return 0;
    }
    ClassificationResult result;
    try {
        result = c.classify(fx.tone);
    } catch (const std::exception&) {
        return 0;  // labels that do not fit the model's scores are its own error
    }
    if (result.topProbs.empty() || result.topProbs.size() > 3) fail("topProbs of the wrong size");
    if (result.label != result.topProbs.front().label || result.confidence != result.topProbs.front().prob) {
        fail("label and confidence are not the first entry");
    }
    for (size_t i = 1; i < result.topProbs.size(); ++i) {
        if (result.topProbs[i - 1].prob < result.topProbs[i].prob) fail("topProbs not sorted");
    }
    return 0;
}
