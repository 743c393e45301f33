// The runtime's one long-lived forward thread and the team it starts for a cheap
// model's forwards side by side: every preparation and prediction of the process runs
// there, in arrival order (see ModelRuntime.h, "Forwards").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include <omp.h>

#include <ATen/Parallel.h>
#include <ATen/core/Tensor.h>
#include <ATen/core/ivalue.h>

#include "base/Log.h"
#include "runtime/OpenBlasThreads.h"

namespace coreml {

class TorchModel;

// One prediction waiting for the forward thread. Owned by the predicting thread,
// which waits on `done` and reads the results only after it is set.
struct PendingForward {
    const TorchModel* model = nullptr;
    at::Tensor input;  // [1, 1024, 128] float32
    WallClock::time_point queuedAt;
    c10::IValue output;
    std::string errorText;  // only the text crosses threads, never an exception object
    double queuedMs = 0;
    std::promise<void> done;
};

// The process's model work, in arrival order: preparations and forwards each run
// alone, on the one long-lived forward thread, except that the predictions of a cheap,
// frozen model are served side by side by a team of threads (the forward thread and
// its helpers, one per CPU the model may use), each taking the next waiting
// prediction of that model as soon as it is free, for as long as that model's
// predictions come first in the queue. Each such forward is one thread's: no thread
// waits for another inside it (an intra-op team meets at every layer, and waits for
// any member the system preempted to decode a file), and each prediction's scores are
// those it gets alone. Anything else waits until the team's forwards have ended.
// libtorch's OpenMP keeps a team of helper threads for each thread that starts
// parallel work, so forwards made from the worker pool would leave a team behind on
// every worker; the intra-op thread count, a setting of the calling thread, is set
// on the forward thread for costly forwards and is one on the helpers.
class ForwardThread {
public:
    static ForwardThread& instance() {
        // Never destroyed: workers may still hand it work while the process exits.
        static ForwardThread* const thread = [] {
            auto* created = new ForwardThread;
            existing().store(created);
            return created;
        }();
        return *thread;
    }

    // The thread if it was ever started, else null.
    static std::atomic<ForwardThread*>& existing() {
        static std::atomic<ForwardThread*> thread{nullptr};
        return thread;
    }

    // Starts no more work (predictions already waiting never run: the process is
    // exiting) and waits for what is running.
    void stop() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        idle_.wait(lock, [this] { return running_ == 0 && !alone_; });
    }

    // Queues a job (a model's preparation) to run on the forward thread; once the
    // runtime has stopped, drops it.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;  // the job is dropped
            queue_.push_back(Item{std::move(job), nullptr});
        }
        ready_.notify_all();
    }

    // Runs `pending` and returns once its results are set.
    void predict(PendingForward& pending);

    // Starts the team of `model` and runs `input` through it once on every helper, each
    // thread's first forward (oneDNN makes its kernels per thread: a burst of short files
    // on 15 CPUs ran 7 % slower without), so that no request pays for it. Called on the
    // forward thread, by the model's preparation.
    void warmTeam(const TorchModel& model, const at::Tensor& input);

    // True once stopped: a preparation stops at its next step.
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // The intra-op threads of this thread's forwards. Called on the forward thread only.
    // libtorch and oneDNN read the calling thread's OpenMP team size at every parallel
    // step; libtorch's process-wide count stays one (set once, before any work), and
    // is what every other thread starts with at its first parallel work.
    void useThreads(int threads) {
        if (threads == threads_) return;
        if (threads_ == 0) at::get_num_threads();  // libtorch's start on this thread, which sets its team size
        omp_set_num_threads(threads);
        if (SetBlasThreads setBlasThreads = openBlasThreadSetter()) setBlasThreads(threads);
        threads_ = threads;
    }

private:
    struct Item {
        std::function<void()> job;
        PendingForward* prediction;
    };

    ForwardThread() {
        std::thread([this] { serve(true); }).detach();
    }

    // The loop of the forward thread (`primary`) and of each helper.
    void serve(bool primary);
    // True when this thread may take the queue's first item now. Called locked.
    bool mayTakeFirst(bool primary) const;
    // Starts helpers up to the team size of a model served side by side. Called locked.
    void growTeam(int teamSize);

    // Every helper whose warm-up round is behind warmRound_ runs warmModel_ once.
    uint64_t warmRound_ = 0;
    const TorchModel* warmModel_ = nullptr;
    at::Tensor warmInput_;
    int warmed_ = 0;  // helpers done with this round

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::deque<Item> queue_;
    const TorchModel* sideBySideModel_ = nullptr;  // whose forwards are running side by side
    int running_ = 0;                              // forwards running side by side
    bool alone_ = false;                           // a job or a forward running alone
    int helpers_ = 0;
    bool stopping_ = false;
    int threads_ = 0;  // forward thread only
};

}  // namespace coreml
