// instrument-classify worker pool (every item once, delivered in input order,
// really parallel, exceptions contained).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "instrument_classify_pool.h"
#include "instrument_classify_progress.h"

namespace ic = instrument_classify;

namespace {

// Runs runInOrder with hand-made callbacks and checks what it hands back, how many items overlap
// and what becomes of an exception. In the counting test the work callback makes named outcomes on
// the pool's side, while deliver and progress write the indexes they get into this record. Both
// must run on the calling thread, so the record needs no lock; the overlap test counts inside the
// work callback and guards its counters with a mutex.
struct Recorded {
    std::vector<size_t> delivered;
    std::vector<std::string> files;
    std::vector<size_t> progressDone;
    std::vector<size_t> progressIndex;
};

// Later items finish first (item i yields the CPU count - i times), so order
// must come from the pool, not from luck.
Recorded runCounting(size_t count, int jobs) {
    Recorded recorded;
    const std::thread::id caller = std::this_thread::get_id();
    ic::PoolCallbacks callbacks;
    callbacks.work = [count](size_t index) {
        for (size_t i = index; i < count; ++i) std::this_thread::yield();
        ic::FileOutcome outcome;
        outcome.file = "item" + std::to_string(index);
        outcome.ok = true;
        return outcome;
    };
    // Captures the local record by reference, so runInOrder may return only after its last
    // callback.
    callbacks.deliver = [&](size_t index, ic::FileOutcome&& outcome) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        recorded.delivered.push_back(index);
        recorded.files.push_back(outcome.file);
    };
    callbacks.progress = [&](size_t done, size_t index) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        recorded.progressDone.push_back(done);
        recorded.progressIndex.push_back(index);
    };
    ic::runInOrder(count, jobs, callbacks);
    return recorded;
}

TEST(RunInOrder, DeliversEveryItemOnceInOrder) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{17}, size_t{200}}) {
        // Includes 0 jobs, which must still finish the work, and 300, more than the largest count
        // of 200.
        for (const int jobs : {0, 1, 2, 8, 300}) {
            SCOPED_TRACE("count " + std::to_string(count) + " jobs " + std::to_string(jobs));
            Recorded recorded = runCounting(count, jobs);
            std::vector<size_t> expected(count);
            std::iota(expected.begin(), expected.end(), 0);
            EXPECT_EQ(recorded.delivered, expected);
            ASSERT_EQ(recorded.files.size(), count);
            for (size_t i = 0; i < count; ++i) EXPECT_EQ(recorded.files[i], "item" + std::to_string(i));

            // Progress: once per item, counting up, naming each item once.
            std::vector<size_t> counting(count);
            std::iota(counting.begin(), counting.end(), 1);
            EXPECT_EQ(recorded.progressDone, counting);
            // Items may finish in any order, so the progress indexes are sorted before comparing;
            // the delivered ones above are compared as they came.
            std::sort(recorded.progressIndex.begin(), recorded.progressIndex.end());
            EXPECT_EQ(recorded.progressIndex, expected);
        }
    }
}

TEST(RunInOrder, RunsJobsItemsAtOnce) {
    constexpr int jobs = 4;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int mostRunning = 0;
    ic::PoolCallbacks callbacks;
    callbacks.work = [&](size_t) {
        std::unique_lock lock(mutex);
        // Only ever rises. The wait below tests this peak and not `running`, which drops again
        // once the first item leaves and could keep a late waker waiting.
        mostRunning = std::max(mostRunning, ++running);
        changed.notify_all();
        // Each item waits until all four are in; the time limit only stops a
        // serial pool from hanging the test.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return mostRunning >= jobs; });
        --running;
        return ic::FileOutcome{};
    };
    // Progress stays unset, so the pool has to cope without that callback.
    callbacks.deliver = [](size_t, ic::FileOutcome&&) {};
    // Four items for four jobs: with fewer workers the peak never reaches 4, the waits run out and
    // the comparison below fails.
    ic::runInOrder(jobs, jobs, callbacks);
    EXPECT_EQ(mostRunning, jobs);
}

TEST(RunInOrder, AnEscapingExceptionBecomesAHelperErrorOutcome) {
    std::vector<ic::FileOutcome> delivered;
    ic::PoolCallbacks callbacks;
    callbacks.work = [](size_t index) -> ic::FileOutcome {
        if (index == 1) throw std::runtime_error("worker blew up");
        ic::FileOutcome outcome;
        outcome.ok = true;
        return outcome;
    };
    // Ignores the index and relies on delivery in input order, so position 1 is the item that
    // threw.
    callbacks.deliver = [&](size_t, ic::FileOutcome&& outcome) { delivered.push_back(std::move(outcome)); };
    // The items on either side of the failing one must still succeed, so an exception may end
    // neither its worker nor the run.
    ic::runInOrder(3, 2, callbacks);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_TRUE(delivered[0].ok);
    EXPECT_FALSE(delivered[1].ok);
    EXPECT_EQ(delivered[1].error, "helper-error");
    EXPECT_EQ(delivered[1].message, "worker blew up");
    EXPECT_TRUE(delivered[2].ok);
}

}  // namespace
