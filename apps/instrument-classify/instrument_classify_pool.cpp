/*
 * Hands the caller's three callbacks to coreml::OrderedWork, turning an exception from the work
 * callback into an outcome.
 */
#include "instrument_classify_pool.h"

#include "base/OrderedWork.h"

namespace instrument_classify {

void runInOrder(size_t count, int jobs, const PoolCallbacks& callbacks) {
    coreml::OrderedWork<FileOutcome> work;
    // Capturing by reference suffices, as every worker ends before this function returns.
    work.work = [&callbacks](size_t index) {
        try {
            return callbacks.work(index);
        } catch (...) {
            return failureOutcome("", std::current_exception());
        }
    };
    work.deliver = callbacks.deliver;
    work.progress = callbacks.progress;
    coreml::runInOrder(count, jobs, work);
}

}  // namespace instrument_classify
