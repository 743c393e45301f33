// libtorch's CPU blocks are reused: the feature tensor of the next chunk lands in
// the pages the previous one left, on any thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "runtime/MLMultiArray.h"
#include "support/TestModels.h"

namespace coreml {
namespace {

const std::vector<int64_t>& kFeatureShape = testing::kInputShape;

TEST(TorchAllocatorTest, FreedLargeBlockIsReusedForTheSameSize) {
    const float* first = nullptr;
    {
        auto array = MLMultiArray::create(kFeatureShape);
        first = array->data();
        array->data()[131071] = 1.0f;  // writable to its last element
    }
    auto again = MLMultiArray::create(kFeatureShape);
    EXPECT_EQ(again->data(), first);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(again->data()) % 64, 0u);
}

TEST(TorchAllocatorTest, LiveBlocksAreDistinctAndAligned) {
    std::vector<std::shared_ptr<MLMultiArray>> arrays;
    std::set<const float*> seen;
    for (const std::vector<int64_t>& shape :
         std::vector<std::vector<int64_t>>{{1}, {3, 5}, kFeatureShape, kFeatureShape, {1, 2048, 128}}) {
        arrays.push_back(MLMultiArray::create(shape));
        const float* data = arrays.back()->data();
        EXPECT_TRUE(seen.insert(data).second);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 64, 0u);
        std::fill(arrays.back()->data(), arrays.back()->data() + arrays.back()->count(), 2.0f);
    }
}

TEST(TorchAllocatorTest, ConcurrentAllocationAndReleaseKeepBlocksApart) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::vector<int> corrupted(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &corrupted] {
            for (int round = 0; round < kRounds; ++round) {
                auto array = MLMultiArray::create(round % 2 ? kFeatureShape : std::vector<int64_t>{1, 512, 128});
                const float mark = static_cast<float>(t * kRounds + round);
                std::fill(array->data(), array->data() + array->count(), mark);
                for (int64_t i = 0; i < array->count(); i += 4099) {
                    if (array->data()[i] != mark) ++corrupted[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(corrupted[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace coreml
