// The training extractor (extract-features) stores the very tensors the classifier
// feeds its model: each chunk's stored frames, padded back as the extractor's header
// says a loader pads them, give the model the scores the classifier got for that
// chunk, bit for bit, whether the classifier held the file or read it twice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/AudioFile.h"
#include "base/MLMultiArray.h"
#include "engine/CoreMLClassifier.h"
#include "features/FeatureRecipe.h"
#include "support/AudioFiles.h"
#include "support/TestClassifier.h"
#include "support/TestModels.h"

namespace coreml {
namespace {

// The values of an .npy file the extractor wrote (little-endian, C order), read as T.
template <typename T>
std::vector<T> npyValues(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0)
        throw std::runtime_error("not npy: " + path.string());
    const size_t headerLength = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    const size_t offset = 10 + headerLength;
    std::vector<T> values((bytes.size() - offset) / sizeof(T));
    std::memcpy(values.data(), bytes.data() + offset, values.size() * sizeof(T));
    return values;
}

// Chunk `row` of the index as the model input: its stored frames, then the log floor's
// value up to the frames a full chunk computes, then the fill value.
std::shared_ptr<MLMultiArray> paddedTensor(const std::vector<float>& frames, const std::vector<int64_t>& index,
                                           size_t row) {
    constexpr int64_t bands = recipe::kMelBands;
    const int64_t first = index[row * 4 + 2], stored = index[row * 4 + 3];
    const auto silence = static_cast<float>(recipe::normalisedLogMel(std::log(recipe::kLogFloor)));
    const auto fill = static_cast<float>(recipe::normalisedLogMel(0.0));
    auto tensor = MLMultiArray::create(testing::kInputShape);
    for (int64_t frame = 0; frame < recipe::kFrames; ++frame) {
        for (int64_t band = 0; band < bands; ++band) {
            float value = frame < recipe::computedFrames(recipe::kChunkSamples) ? silence : fill;
            if (frame < stored) value = frames[static_cast<size_t>((first + frame) * bands + band)];
            tensor->data()[frame * bands + band] = value;
        }
    }
    return tensor;
}

TEST(TrainingFeatures, ExtractorTensorsAreThoseTheClassifierFeedsItsModel) {
    constexpr int rate = 44100;
    testing::TempDir dir;
    // 12 s of a tone, 3 s of silence that silence removal cuts, 11.5 s of a louder
    // higher one, stereo at 44.1 kHz: three chunks after resampling, the last one
    // partly zero fill.
    std::vector<float> mono = testing::sine(12 * rate, 330.0, rate, 0.3f);
    mono.resize(mono.size() + static_cast<size_t>(3 * rate), 0.0f);
    const std::vector<float> high = testing::sine(static_cast<int64_t>(11.5 * rate), 2500.0, rate, 0.6f);
    mono.insert(mono.end(), high.begin(), high.end());
    std::vector<float> stereo;
    for (size_t n = 0; n < mono.size(); ++n) stereo.insert(stereo.end(), {mono[n], 0.5f * mono[n]});
    const auto file = dir / "two-tones.wav";
    testing::writeWav(file, stereo, 2, rate, testing::WavEncoding::pcm16);

    { std::ofstream(dir / "list.txt") << file.string() << "\n"; }
    const std::string command = std::string("'") + EXTRACT_FEATURES_EXE + "' --list '" + (dir / "list.txt").string() +
                                "' --out '" + (dir / "features").string() + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<float> frames = npyValues<float>(dir / "features" / "all_frames.npy");
    const std::vector<int64_t> index = npyValues<int64_t>(dir / "features" / "all_index.npy");
    ASSERT_EQ(index.size(), 3u * 4);

    // Scores that move with every feature value (a weighted mean in double precision,
    // near zero so that their softmax keeps the difference a single ulp makes).
    const std::string model = testing::writeModelDir(
        "def forward(self, x):\n"
        "    d = x.double().reshape(-1)\n"
        "    w = torch.arange(d.numel()).double() % 89.0 + 1.0\n"
        "    return torch.stack([(d * w).mean() * 0.01, (d * d).mean() * 0.01, d.mean() * 0.01])",
        {"weighted", "squares", "mean"});
    const struct Case {
        const char* name;
        int64_t heldSignalLimitBytes;
    } cases[] = {{"held whole", AudioReader::kNoHeldSignalLimit}, {"read twice", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreMLClassifier classifier(testing::classifierOptions(1, int64_t{1} << 40, c.heldSignalLimitBytes));
        classifier.configure(model);
        AnalysisObserver observer;
        observer.details = true;
        const FileAnalysis analysis = classifier.analyze(file.string(), observer);
        ASSERT_EQ(analysis.chunks.size(), 3u);
        for (size_t row = 0; row < analysis.chunks.size(); ++row) {
            EXPECT_EQ(index[row * 4 + 1], static_cast<int64_t>(row));
            const std::shared_ptr<const MLModel> loaded = classifier.currentModel();
            const ModelOutput output = loaded->predict(*paddedTensor(frames, index, row));
            EXPECT_EQ(CoreMLClassifier::probabilitiesFromPrediction(output, loaded->kind()),
                      analysis.chunks[row].probabilities)
                << "chunk " << row;
        }
    }
}

}  // namespace
}  // namespace coreml
