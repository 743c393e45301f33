// The feature engine's recycled buffers: however many threads build features, at
// most maxSpareBufferSets() sets are kept, and recycled buffers give the same
// features as fresh ones.
#include <gtest/gtest.h>

#include <barrier>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "features/FeatureSignals.h"
#include "features/MelSpecD.h"

namespace coreml {
namespace {

using testing::fixtureChunk;

TEST(MelSpareBuffersThreads, KeptSetsStayBoundedWhateverTheThreadCount) {
    const std::vector<float> x = fixtureChunk();
    MelSpecD reference;
    reference.setSpectroType(2);
    reference.setSignal(x.data(), static_cast<int32_t>(x.size()));
    const std::vector<float> expected(reference.getMelSpectro(),
                                      reference.getMelSpectro() + recipe::kFrames * recipe::kMelBands);

    // Every thread holds an engine while all the others do, so each finishes with a
    // set of its own to give back.
    const size_t threads = 3 * MelSpecD::maxSpareBufferSets() + 1;
    std::barrier allHoldEngines(static_cast<std::ptrdiff_t>(threads));
    std::vector<int> differs(threads, 0);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            MelSpecD engine;
            engine.setSpectroType(2);
            engine.setSignal(x.data(), static_cast<int32_t>(x.size()));
            differs[t] = std::memcmp(engine.getMelSpectro(), expected.data(), expected.size() * sizeof(float));
            allHoldEngines.arrive_and_wait();
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(MelSpecD::spareBufferSetCount(), MelSpecD::maxSpareBufferSets());
    for (size_t t = 0; t < threads; ++t) EXPECT_EQ(differs[t], 0) << "thread " << t;

    // The kept sets serve later engines on new threads with the same results.
    std::thread later([&] {
        MelSpecD engine;
        engine.setSpectroType(2);
        engine.setSignal(x.data(), static_cast<int32_t>(x.size()));
        EXPECT_EQ(std::memcmp(engine.getMelSpectro(), expected.data(), expected.size() * sizeof(float)), 0);
        EXPECT_EQ(MelSpecD::spareBufferSetCount(), MelSpecD::maxSpareBufferSets() - 1);
    });
    later.join();
    EXPECT_EQ(MelSpecD::spareBufferSetCount(), MelSpecD::maxSpareBufferSets());
}

}  // namespace
}  // namespace coreml
