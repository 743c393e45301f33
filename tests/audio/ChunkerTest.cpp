/*
 * Checks that a signal is cut into fixed-length chunks alike by three routes: a count worked out
 * from the sizes alone, a list of views into the input, and a stream fed in pieces. The plain
 * copying expectedChunks is the reference for contents, and its own count is checked against
 * hand-written numbers. Views have to be read while the input vector is still alive, and a short
 * last view goes through zeroFilled before it is compared with the padded reference.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "audio/AudioChunker.h"

namespace coreml::AudioReader {
namespace {

// Sample i holds i + 1, so no two samples are equal and none equals the zero used as padding: a
// shifted, repeated or dropped sample changes the result.
std::vector<float> ramp(size_t count) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), 1.0f);
    return samples;
}

// Expected chunks built the slow way: copy, then pad the last.
std::vector<std::vector<float>> expectedChunks(const std::vector<float>& input, int64_t length) {
    // This has to come before the loop, which would never advance with a length of 0.
    if (length <= 0) return {};
    // An empty signal still makes one chunk, all zeros.
    if (input.empty()) return {std::vector<float>(static_cast<size_t>(length), 0.0f)};
    std::vector<std::vector<float>> chunks;
    for (size_t start = 0; start < input.size(); start += static_cast<size_t>(length)) {
        // With 10 samples and a length of 4 the pieces are [0, 4), [4, 8) and [8, 10).
        const size_t end = std::min(input.size(), start + static_cast<size_t>(length));
        std::vector<float> piece(input.begin() + static_cast<std::ptrdiff_t>(start),
                                 input.begin() + static_cast<std::ptrdiff_t>(end));
        piece.resize(static_cast<size_t>(length), 0.0f);
        chunks.push_back(std::move(piece));
    }
    return chunks;
}

TEST(ChunkerTest, ChunkCountsAndPadding) {
    struct Row {
        size_t inputCount;
        int64_t sampleRate, seconds;
        size_t chunkCount;
    };
    // The count is inputCount / (sampleRate * seconds) rounded up, so 160000 samples fill one
    // chunk and 160001 need a second. A length of zero or less gives no chunks, and that wins over
    // the rule that an empty input has one: see {0, 4, 0, 0}.
    const Row rows[] = {
        {0, 16000, 10, 1},      {1, 16000, 10, 1}, {160000, 16000, 10, 1}, {160001, 16000, 10, 2},
        {320000, 16000, 10, 2}, {10, 4, 1, 3},     {10, 16000, 0, 0},      {10, 0, 10, 0},
        {10, -4, 1, 0},         {0, 4, 0, 0},      {8, 4, 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.inputCount << " samples, " << row.sampleRate << " x " << row.seconds);
        const std::vector<float> input = ramp(row.inputCount);
        const auto expected = expectedChunks(input, row.sampleRate * row.seconds);
        // Fatal on a mismatch, since expected[i] is indexed below.
        ASSERT_EQ(expected.size(), row.chunkCount);
        EXPECT_EQ(chunkCount(static_cast<int64_t>(row.inputCount), row.sampleRate, row.seconds),
                  static_cast<int64_t>(row.chunkCount));
        const ChunkList list(input, row.sampleRate, row.seconds);
        ASSERT_EQ(list.size(), row.chunkCount);
        for (size_t i = 0; i < list.size(); ++i) {
            const std::span<const float> view = list[i];
            // Must outlive filledUp, which may point into it when the chunk had to be padded.
            std::vector<float> storage;
            const std::span<const float> filledUp = zeroFilled(view, list.chunkLength(), storage);
            EXPECT_EQ(std::vector<float>(filledUp.begin(), filledUp.end()), expected[i]) << "chunk " << i;
            // A full chunk is heard in place, never copied.
            if (view.size() == list.chunkLength()) {
                EXPECT_EQ(filledUp.data(), view.data()) << "chunk " << i;
            }
        }
    }
    // The last chunk as the model hears it, written out.
    const std::vector<float> tenSamples = ramp(10);
    const ChunkList fours(tenSamples, 4, 1);
    std::vector<float> storage;
    const std::span<const float> last = zeroFilled(fours[2], fours.chunkLength(), storage);
    EXPECT_EQ(std::vector<float>(last.begin(), last.end()), (std::vector<float>{9.0f, 10.0f, 0.0f, 0.0f}));
}

// Every chunk is a view into the input, the last one as long as what is left of it.
TEST(ChunkerTest, ChunksAreViews) {
    // Two full chunks of 160000 samples and one sample left over.
    const std::vector<float> input = ramp(320001);
    const ChunkList list(input, 16000, 10);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.chunkLength(), 160000u);
    EXPECT_EQ(list[0].data(), input.data());
    EXPECT_EQ(list[1].data(), input.data() + 160000);
    EXPECT_EQ(list[1].size(), 160000u);
    EXPECT_EQ(list[2].data(), input.data() + 320000);
    EXPECT_EQ(list[2].size(), 1u);
    // An index equal to size() is already out of range.
    EXPECT_THROW(list[3], std::out_of_range);
    // The single chunk of an empty signal is an empty view; the zeros come only with zeroFilled.
    const ChunkList empty(std::span<const float>(), 16000, 10);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty[0].empty());
}

// A signal pushed in pieces of any size gives the same chunks as the whole signal.
TEST(ChunkerTest, StreamedChunksEqualTheListsWhateverThePieces) {
    // The chunk length is 4 * 3 = 12, so the counts cover nothing, one sample, an exact fit, one
    // over, two full chunks and a rest of 2 (50 = 4 * 12 + 2).
    for (const size_t inputCount : {size_t{0}, size_t{1}, size_t{12}, size_t{13}, size_t{24}, size_t{50}}) {
        for (const size_t pieceSize : {size_t{1}, size_t{5}, size_t{12}, size_t{13}, size_t{100}}) {
            SCOPED_TRACE(testing::Message() << inputCount << " samples in pieces of " << pieceSize);
            const std::vector<float> input = ramp(inputCount);
            std::vector<std::vector<float>> streamed;
            ChunkStream stream(
                4, 3, [&](std::span<const float> chunk) { streamed.emplace_back(chunk.begin(), chunk.end()); });
            // With no input this loop pushes nothing, and finish() alone has to deliver the one
            // silent chunk.
            for (size_t start = 0; start < input.size(); start += pieceSize) {
                stream.push(std::span<const float>(input).subspan(start, std::min(pieceSize, input.size() - start)));
            }
            stream.finish();
            stream.finish();  // a second finish adds nothing
            // Streamed chunks arrive already padded to 12 samples, unlike the list's shorter last
            // view.
            EXPECT_EQ(streamed, expectedChunks(input, 12));
        }
    }
    // Zero seconds makes a zero chunk length, which the stream refuses, while a ChunkList of that
    // length is merely empty.
    EXPECT_THROW(ChunkStream(16000, 0, [](std::span<const float>) {}), std::invalid_argument);
}

}  // namespace
}  // namespace coreml::AudioReader
