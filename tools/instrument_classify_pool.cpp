/*
 * Runs work on several threads and hands the outcomes to the calling thread in index order.
 * Workers draw indexes from a shared counter, store each outcome in its slot and queue the index;
 * the caller wakes on that queue, reports progress in completion order and delivers the unbroken
 * run of filled slots.
 */
#include "instrument_classify_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace instrument_classify {

void runInOrder(size_t count, int jobs, const PoolCallbacks& callbacks) {
    if (count == 0) return;

    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::optional<FileOutcome>> slots(count);  // guarded by mutex
    std::deque<size_t> completions;                        // guarded by mutex
    std::atomic<size_t> nextItem{0};

    auto worker = [&] {
        for (size_t index = nextItem++; index < count; index = nextItem++) {
            FileOutcome outcome;
            try {
                outcome = callbacks.work(index);
            } catch (const std::exception& error) {
                // An exception leaving a thread function would terminate the process, so it
                // becomes a failed outcome that still fills the slot.
                outcome.ok = false;
                outcome.error = "helper-error";
                outcome.message = error.what();
            }
            {
                const std::lock_guard lock(mutex);
                slots[index] = std::move(outcome);
                completions.push_back(index);
            }
            finished.notify_one();
        }
    };

    const size_t threadCount = std::min(count, static_cast<size_t>(std::max(jobs, 1)));
    // Declared after the mutex and slots, so the threads are joined before those are destroyed,
    // even when a callback throws.
    std::vector<std::jthread> workers;
    workers.reserve(threadCount);
    for (size_t i = 0; i < threadCount; ++i) workers.emplace_back(worker);

    // The calling thread waits for completions and delivers without holding the
    // lock, so a slow consumer (a terminal) never stalls the workers.
    size_t done = 0;
    size_t nextToDeliver = 0;
    while (nextToDeliver < count) {
        std::deque<size_t> justFinished;
        std::vector<FileOutcome> ready;
        {
            std::unique_lock lock(mutex);
            finished.wait(lock, [&] { return !completions.empty(); });
            justFinished.swap(completions);
            // If items 0 and 2 are finished, only 0 is taken; 2 stays in its slot until 1 arrives.
            while (nextToDeliver + ready.size() < count && slots[nextToDeliver + ready.size()]) {
                std::optional<FileOutcome>& slot = slots[nextToDeliver + ready.size()];
                ready.push_back(std::move(*slot));
                slot.reset();
            }
        }
        for (size_t index : justFinished) {
            ++done;
            if (callbacks.progress) callbacks.progress(done, index);
        }
        for (FileOutcome& outcome : ready) callbacks.deliver(nextToDeliver++, std::move(outcome));
    }
}

}  // namespace instrument_classify
