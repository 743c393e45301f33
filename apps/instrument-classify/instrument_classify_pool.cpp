/*
 * Adapts the tool's callbacks to the shared ordered worker pool, turning an exception from the
 * work step into a failed outcome for that item.
 */
#include "instrument_classify_pool.h"

#include "base/ErrorReport.h"
#include "base/OrderedWork.h"

namespace instrument_classify {

void runInOrder(size_t count, int jobs, const PoolCallbacks& callbacks) {
    coreml::OrderedWork<FileOutcome> work;
    // The reference stays valid because the pool call below returns only after every worker has
    // ended.
    work.work = [&callbacks](size_t index) {
        try {
            return callbacks.work(index);
        } catch (...) {
            coreml::ErrorReport report = coreml::reportError(std::current_exception());
            FileOutcome outcome;
            outcome.ok = false;
            outcome.error = std::move(report.code);
            outcome.message = std::move(report.message);
            return outcome;
        }
    };
    work.deliver = callbacks.deliver;
    work.progress = callbacks.progress;
    coreml::runInOrder(count, jobs, work);
}

}  // namespace instrument_classify
