// The front end: a file's chunks and their model inputs are the same whether the file
// is held whole or read twice, and the one-call form gives them too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/AudioFileCheck.h"
#include "audio/FrontEnd.h"
#include "base/MLMultiArray.h"
#include "features/FeatureRecipe.h"
#include "support/AudioFiles.h"

namespace coreml {
namespace {

using testing::sine;
using testing::TempDir;
using testing::writeWav;

// Every chunk's model input, in order, through a ChunkedFile with the given limit.
std::vector<std::vector<float>> chunkInputs(const std::string& path, int64_t heldSignalLimitBytes, bool& chunksDecode) {
    // A limit of 0 forces the file to be read twice; kNoHeldSignalLimit keeps its signal in
    // memory.
    FrontEnd::ChunkedFile file(*AudioReader::findAudioFile(path), heldSignalLimitBytes);
    file.read();
    chunksDecode = file.chunksDecode();
    std::vector<std::vector<float>> inputs;
    file.forEachChunk({}, [&](const FrontEnd::Chunk& chunk) {
        // The inputs gathered so far count the chunks delivered, so indexes must start at 0 and
        // rise by one.
        EXPECT_EQ(chunk.index, inputs.size());
        EXPECT_LE(chunk.samples.size(), static_cast<size_t>(recipe::kChunkSamples));
        const auto features = FrontEnd::chunkFeatures(chunk.samples);
        inputs.emplace_back(features->data(), features->data() + features->count());
    });
    // The count announced by the file must match the chunks it really delivered.
    EXPECT_EQ(inputs.size(), file.chunkCount());
    return inputs;
}

TEST(FrontEnd, HeldAndReadTwiceGiveTheSameModelInputs) {
    constexpr int rate = 16000;
    const TempDir dir;
    // Twelve seconds of tone, four of silence and nine of another tone leave about 21 seconds
    // after silence removal. They make 3 chunks while ten seconds make one, so the second chunk
    // runs across the place where the gap was cut out.
    std::vector<float> gapped = sine(12 * rate, 300.0, rate, 0.4f);
    gapped.resize(gapped.size() + 4 * rate, 0.0f);  // removed as silence
    const std::vector<float> high = sine(9 * rate, 2000.0, rate, 0.6f);
    gapped.insert(gapped.end(), high.begin(), high.end());
    writeWav(dir / "gapped.wav", gapped, 1, rate);
    writeWav(dir / "ten.wav", sine(10 * rate, 440.0, rate, 0.5f), 1, rate);
    writeWav(dir / "empty.wav", {}, 1, rate);
    const struct Case {
        const char* name;
        size_t chunks;
    } cases[] = {{"gapped.wav", 3}, {"ten.wav", 1}, {"empty.wav", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        // Both flags start at the opposite of the expected value, so a call that left them alone
        // would fail the checks below.
        bool heldDecodes = true, twiceDecodes = false;
        const auto held = chunkInputs(path, AudioReader::kNoHeldSignalLimit, heldDecodes);
        const auto twice = chunkInputs(path, 0, twiceDecodes);
        // A held signal is decoded before its chunks are handed out; with two passes the second
        // decoding happens during forEachChunk.
        EXPECT_FALSE(heldDecodes);
        EXPECT_TRUE(twiceDecodes);
        // The sizes are fatal checks because the loop below indexes all three results up to
        // c.chunks.
        ASSERT_EQ(held.size(), c.chunks);
        ASSERT_EQ(twice.size(), c.chunks);
        std::vector<std::vector<float>> oneCall;
        FrontEnd::forEachChunkFeatures(path, [&](size_t index, const MLMultiArray& features) {
            EXPECT_EQ(index, oneCall.size());
            oneCall.emplace_back(features.data(), features.data() + features.count());
        });
        ASSERT_EQ(oneCall.size(), c.chunks);
        for (size_t i = 0; i < c.chunks; ++i) {
            // Even the empty file's single chunk gives a full kFrames by kMelBands input.
            ASSERT_EQ(held[i].size(), static_cast<size_t>(recipe::kFrames * recipe::kMelBands));
            // Compared byte for byte, so not even a rounding difference or a changed sign of zero
            // is let through.
            EXPECT_EQ(std::memcmp(twice[i].data(), held[i].data(), held[i].size() * sizeof(float)), 0) << i;
            EXPECT_EQ(std::memcmp(oneCall[i].data(), held[i].data(), held[i].size() * sizeof(float)), 0) << i;
        }
    }
}

}  // namespace
}  // namespace coreml
