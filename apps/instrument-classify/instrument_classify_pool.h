// Classifies files on a bounded worker pool and hands the outcomes back in input
// order.
#pragma once

#include <cstddef>
#include <functional>

#include "instrument_classify_format.h"

namespace instrument_classify {

struct PoolCallbacks {
    // Classifies item `index`. Runs on a worker thread, several at once; should not
    // throw (an escaping exception becomes an error outcome, as coreml::reportError
    // reports it).
    std::function<FileOutcome(size_t index)> work;
    // Receives every outcome exactly once, in index order, on the calling thread,
    // as soon as it and all outcomes before it are done.
    std::function<void(size_t index, FileOutcome&& outcome)> deliver;
    // Optional: after each completion (in completion order), on the calling thread,
    // with the number of items done so far and the index that just finished.
    std::function<void(size_t done, size_t index)> progress;
};

// Runs items 0..count-1 on at most min(jobs, count) threads (jobs < 1 counts as 1)
// and returns when every item has been delivered and every worker has ended.
void runInOrder(size_t count, int jobs, const PoolCallbacks& callbacks);

}  // namespace instrument_classify
