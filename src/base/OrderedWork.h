// runInOrder: items 0..count-1 worked on a WorkerPool, their results handed back in
// index order on the calling thread, each as soon as it and all before it are done.
// For front ends that print or store results in input order while files are worked
// on several at a time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/WorkerPool.h"

namespace coreml {

template <typename Result>
struct OrderedWork {
    // Works on item `index`, on a worker thread, several at once. Must not throw
    // (an escaping exception would leave its item undelivered): catch and put the
    // error into the result.
    std::function<Result(size_t index)> work;
    // Receives every result exactly once, in index order, on the calling thread.
    std::function<void(size_t index, Result&& result)> deliver;
    // Optional: after each completion (in completion order), on the calling thread,
    // with the number of items done so far and the index that just finished.
    std::function<void(size_t done, size_t index)> progress;
};

// Runs items 0..count-1 on at most min(jobs, count) threads (jobs < 1 counts as 1)
// and returns when every item has been delivered and every worker has ended.
template <typename Result>
void runInOrder(size_t count, int jobs, const OrderedWork<Result>& callbacks) {
    if (count == 0) return;

    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::optional<Result>> slots(count);  // guarded by mutex
    std::deque<size_t> completions;                   // guarded by mutex

    // Declared after what the items touch, so its destructor (which waits for the
    // items) runs first.
    WorkerPool pool(std::min(count, static_cast<size_t>(std::max(jobs, 1))));
    for (size_t index = 0; index < count; ++index) {
        pool.submit([&, index] {
            Result result = callbacks.work(index);
            {
                const std::lock_guard lock(mutex);
                slots[index] = std::move(result);
                completions.push_back(index);
            }
            finished.notify_one();
        });
    }

    // The calling thread waits for completions and delivers without holding the
    // lock, so a slow consumer (a terminal, a file) never stalls the workers.
    size_t done = 0;
    size_t nextToDeliver = 0;
    while (nextToDeliver < count) {
        std::deque<size_t> justFinished;
        std::vector<Result> ready;
        {
            std::unique_lock lock(mutex);
            finished.wait(lock, [&] { return !completions.empty(); });
            justFinished.swap(completions);
            while (nextToDeliver + ready.size() < count && slots[nextToDeliver + ready.size()]) {
                std::optional<Result>& slot = slots[nextToDeliver + ready.size()];
                ready.push_back(std::move(*slot));
                slot.reset();
            }
        }
        for (size_t index : justFinished) {
            ++done;
            if (callbacks.progress) callbacks.progress(done, index);
        }
        for (Result& result : ready) callbacks.deliver(nextToDeliver++, std::move(result));
    }
}

}  // namespace coreml
