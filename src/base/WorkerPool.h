// WorkerPool: runs submitted work items on threads of its own, concurrently with
// each other and with the submitting thread. A new thread is started whenever an
// item arrives and no worker is idle, up to the pool's thread limit (kMaxThreads
// unless given); beyond that items queue and never get refused. Workers stay until the pool is destroyed.
//
// wait() is the group: it returns once every item submitted so far has finished,
// including items submitted while waiting. submit() and wait() may be called from
// any thread, including from inside an item (but not wait() from an item). The
// destructor waits for all items, then stops and joins the workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace coreml {

class WorkerPool {
public:
    static constexpr size_t kMaxThreads = 64;

    // maxThreads < 1 counts as 1.
    explicit WorkerPool(size_t maxThreads = kMaxThreads);
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // An item that throws is logged and counts as finished.
    void submit(std::function<void()> item);

    void wait();

    // wait() with a time limit: true when every item has finished.
    bool waitFor(std::chrono::milliseconds timeout);

    size_t threadCount() const;

private:
    void workerLoop();
    static void runItem(std::function<void()>& item) noexcept;

    mutable std::mutex mutex_;
    std::condition_variable itemReady_;
    std::condition_variable allFinished_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    const size_t maxThreads_;
    size_t idleWorkers_ = 0;
    size_t unfinishedItems_ = 0;
    bool stopping_ = false;
};

}  // namespace coreml
