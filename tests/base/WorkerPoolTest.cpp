// The worker pool that runs classifications.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/WorkerPool.h"
#include "support/EngineStderr.h"

namespace coreml {
namespace {

using namespace std::chrono_literals;

// A gate that items block on until the test opens it; counts who is inside.
class Gate {
public:
    // Blocks until open. Returns false if the safety deadline passed first.
    bool enterAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++inside_;
        maxInside_ = std::max(maxInside_, inside_);
        // Items and the test wait on the same condition variable, so all of them are woken. Waking
        // a single waiter could pick another blocked item and leave waitUntilInside asleep.
        changed_.notify_all();
        // The wait gives up the mutex while it blocks, which lets further items enter and be
        // counted.
        const bool opened = changed_.wait_for(lock, 60s, [this] { return open_; });
        --inside_;
        return opened;
    }
    bool waitUntilInside(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return inside_ >= count; });
    }
    void open() {
        const std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // The highest number of items ever inside at once. It does not fall when items leave, so it
    // can be read after the pool has finished.
    int maxInside() {
        const std::lock_guard<std::mutex> guard(mutex_);
        return maxInside_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    int maxInside_ = 0;
    bool open_ = false;
};

// Items that can only finish together prove that the pool grows on demand.
TEST(WorkerPool, RunsItemsConcurrentlyUpToTheCapAndQueuesTheRest) {
    constexpr int kItems = 100;
    struct Case {
        size_t requested, cap;
    };
    // A request for 0 threads still gives a pool with one worker.
    for (const Case c : {Case{WorkerPool::kMaxThreads, WorkerPool::kMaxThreads}, Case{3, 3}, Case{0, 1}}) {
        SCOPED_TRACE("cap " + std::to_string(c.requested));
        WorkerPool pool(c.requested);
        Gate gate;
        std::atomic<int> finished{0};
        std::atomic<int> timedOut{0};
        for (int i = 0; i < kItems; ++i) {
            pool.submit([&] {
                if (!gate.enterAndWait()) ++timedOut;
                ++finished;
            });
        }
        // The gate is still closed, so no item can finish and make room: reaching the cap takes
        // that many workers at the same time.
        ASSERT_TRUE(gate.waitUntilInside(static_cast<int>(c.cap)));
        EXPECT_EQ(pool.threadCount(), c.cap);
        EXPECT_LT(finished.load(), kItems);
        gate.open();
        pool.wait();
        EXPECT_EQ(finished.load(), kItems);
        EXPECT_EQ(timedOut.load(), 0);
        // More than the cap would mean that a queued item ran beside the blocked ones.
        EXPECT_EQ(gate.maxInside(), static_cast<int>(c.cap));
        EXPECT_EQ(pool.threadCount(), c.cap);
    }
}

TEST(WorkerPool, IdleWorkersAreReused) {
    WorkerPool pool;
    std::atomic<int> finished{0};
    for (int round = 0; round < 50; ++round) {
        pool.submit([&] { ++finished; });
        // Waiting in each round leaves the worker idle before the next item arrives, so one thread
        // can serve all 50.
        pool.wait();
    }
    EXPECT_EQ(finished.load(), 50);
    EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(WorkerPool, WaitCoversItemsSubmittedByItems) {
    WorkerPool pool;
    std::atomic<int> finished{0};
    for (int i = 0; i < 10; ++i) {
        pool.submit([&] {
            // The inner item is submitted while the outer one still counts as unfinished, so the
            // pool never looks empty in between. Ten outer and ten inner items make 20.
            pool.submit([&] { ++finished; });
            ++finished;
        });
    }
    pool.wait();
    EXPECT_EQ(finished.load(), 20);
}

TEST(WorkerPool, ThrowingItemsAreLoggedAndCountAsFinished) {
    testing::StderrCapture capture;
    std::atomic<int> finished{0};
    {
        WorkerPool pool;
        pool.submit([] { throw std::runtime_error("boom"); });
        // An int is not a std::exception, so this item needs a handler of its own in the pool, yet
        // it must be logged with the same prefix.
        pool.submit([] { throw 7; });
        pool.submit([&] { ++finished; });
        pool.wait();
    }
    const std::vector<std::string> lines = capture.stop();
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(testing::linesStartingWith(lines, "[coreml-helper] work item failed: ").size(), 2u);
}

TEST(WorkerPool, DestructorFinishesQueuedItems) {
    std::atomic<int> finished{0};
    {
        WorkerPool pool;
        // No wait here: leaving the block destroys the pool, which has to run what is still queued
        // first.
        for (int i = 0; i < 200; ++i) pool.submit([&] { ++finished; });
    }
    EXPECT_EQ(finished.load(), 200);
}

}  // namespace
}  // namespace coreml
