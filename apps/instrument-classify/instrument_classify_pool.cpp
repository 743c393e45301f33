#include "instrument_classify_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "service/WorkerPool.h"

namespace instrument_classify {

void runInOrder(size_t count, int jobs, const PoolCallbacks& callbacks) {
    if (count == 0) return;

    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::optional<FileOutcome>> slots(count);  // guarded by mutex
    std::deque<size_t> completions;                        // guarded by mutex

    // Declared after what the items touch, so its destructor (which waits for the
    // items) runs first.
    coreml::WorkerPool pool(std::min(count, static_cast<size_t>(std::max(jobs, 1))));
    for (size_t index = 0; index < count; ++index) {
        pool.submit([&, index] {
            FileOutcome outcome;
            try {
                outcome = callbacks.work(index);
            } catch (const std::exception& error) {
                outcome.ok = false;
                outcome.error = "helper-error";
                outcome.message = error.what();
            } catch (...) {
                outcome.ok = false;
                outcome.error = "helper-error";
                outcome.message = "unknown error";
            }
            {
                const std::lock_guard lock(mutex);
                slots[index] = std::move(outcome);
                completions.push_back(index);
            }
            finished.notify_one();
        });
    }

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
