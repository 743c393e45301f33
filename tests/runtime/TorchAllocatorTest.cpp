// libtorch's CPU blocks are reused: the feature tensor of the next chunk lands in
// the pages the previous one left, on any thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <ATen/ATen.h>

#include "base/RuntimeSettings.h"
#include "runtime/TorchAllocator.h"
#include "support/TestModels.h"

namespace coreml {
namespace {

// Checks that a block freed by one tensor serves the next of its size, that live blocks do not
// overlap and that they start on 64-byte boundaries. Each tensor comes from `floats`, which
// installs the allocator before it allocates, so the tests run in any order. Several threads make
// that call at once, so it has to stand repeated and concurrent use.
const std::vector<int64_t>& kFeatureShape = testing::kInputShape;

at::Tensor floats(const std::vector<int64_t>& shape) {
    TorchAllocator::installOnce(RuntimeSettings::current().tensorCacheBytes);
    return at::empty(shape, at::TensorOptions().dtype(at::kFloat));
}

TEST(TorchAllocatorTest, FreedLargeBlockIsReusedForTheSameSize) {
    const float* first = nullptr;
    {
        at::Tensor tensor = floats(kFeatureShape);
        first = tensor.data_ptr<float>();
        tensor.data_ptr<float>()[131071] = 1.0f;  // writable to its last element
    }
    // The first tensor went out of scope above; were it still alive, its block could not come back
    // here.
    const at::Tensor again = floats(kFeatureShape);
    EXPECT_EQ(again.data_ptr<float>(), first);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(again.data_ptr<float>()) % 64, 0u);
}

TEST(TorchAllocatorTest, LiveBlocksAreDistinctAndAligned) {
    std::vector<at::Tensor> tensors;
    std::set<const float*> seen;
    // The tensors stay in the vector, so the two of equal shape are live together and must differ
    // in address.
    for (const std::vector<int64_t>& shape :
         std::vector<std::vector<int64_t>>{{1}, {3, 5}, kFeatureShape, kFeatureShape, {1, 2048, 128}}) {
        tensors.push_back(floats(shape));
        float* data = tensors.back().data_ptr<float>();
        EXPECT_TRUE(seen.insert(data).second);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 64, 0u);
        std::fill(data, data + tensors.back().numel(), 2.0f);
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
                at::Tensor tensor = floats(round % 2 ? kFeatureShape : std::vector<int64_t>{1, 512, 128});
                float* data = tensor.data_ptr<float>();
                // Unique to thread and round: thread 2 in round 5 writes 405, so another's write
                // into this block shows.
                const float mark = static_cast<float>(t * kRounds + round);
                std::fill(data, data + tensor.numel(), mark);
                for (int64_t i = 0; i < tensor.numel(); i += 4099) {
                    // Each thread counts in its own element, read after the joins, so no lock is
                    // needed.
                    if (data[i] != mark) ++corrupted[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(corrupted[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace coreml
