/*
 * Queues work items behind one mutex and starts threads as demand grows. submit() counts an item
 * as unfinished and queues it; a thread in workerLoop() takes the oldest one, runs it with the
 * mutex released and lowers the count. wait(), waitFor() and the destructor watch that count reach
 * zero.
 */
#include "base/WorkerPool.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "base/Log.h"

namespace coreml {

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(maxThreads < 1 ? 1 : maxThreads) {}

// Joins with the mutex released, since each worker must retake it to see stopping_ and return.
WorkerPool::~WorkerPool() {
    wait();
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    itemReady_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void WorkerPool::submit(std::function<void()> item) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++unfinishedItems_;
    queue_.push_back(std::move(item));
    // Every queued item beyond the idle workers needs a thread of its own.
    if (queue_.size() > idleWorkers_ && threads_.size() < maxThreads_) {
        try {
            threads_.emplace_back(&WorkerPool::workerLoop, this);
        } catch (const std::system_error& error) {
            // The system refused a thread: the item waits for a running worker,
            // or runs here when there is none.
            if (threads_.empty()) {
                // The mutex has been held since the push, so the back of the queue is still this
                // call's item.
                std::function<void()> ownItem = std::move(queue_.back());
                queue_.pop_back();
                lock.unlock();
                logError(std::string("cannot start a worker thread: ") + error.what());
                runItem(ownItem);
                lock.lock();
                if (--unfinishedItems_ == 0) allFinished_.notify_all();
                return;
            }
        }
    }
    lock.unlock();
    itemReady_.notify_one();
}

void WorkerPool::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An item calling this would wait for itself, as it stays counted until it returns.
    allFinished_.wait(lock, [this] { return unfinishedItems_ == 0; });
}

bool WorkerPool::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return allFinished_.wait_for(lock, timeout, [this] { return unfinishedItems_ == 0; });
}

size_t WorkerPool::threadCount() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return threads_.size();
}

void WorkerPool::workerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        ++idleWorkers_;
        // Testing the queue as well as the flag catches items queued while no worker was waiting.
        itemReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idleWorkers_;
        if (queue_.empty()) {
            return;  // stopping, nothing left
        }
        std::function<void()> item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        runItem(item);
        item = nullptr;  // release what the item captured before it counts as finished
        lock.lock();
        if (--unfinishedItems_ == 0) {
            allFinished_.notify_all();
        }
    }
}

// An exception leaving a thread's function would end the process, so it stops here and the count
// still falls.
void WorkerPool::runItem(std::function<void()>& item) noexcept {
    try {
        item();
    } catch (const std::exception& error) {
        logError(std::string("work item failed: ") + error.what());
    } catch (...) {
        logError("work item failed: unknown error");
    }
}

}  // namespace coreml
