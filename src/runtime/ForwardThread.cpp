#include "runtime/ForwardThread.h"

#include <thread>
#include <utility>

#include "base/Jemalloc.h"
#include "runtime/TorchModel.h"

namespace coreml {

void ForwardThread::predict(PendingForward& pending) {
    std::future<void> done = pending.done.get_future();
    pending.queuedAt = WallClock::now();
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            pending.errorText = "the model runtime has stopped";
            return;
        }
        queue_.push_back(Item{{}, &pending});
        if (pending.model->sideBySide()) growTeam(pending.model->forwardThreads());
    }
    ready_.notify_all();
    done.wait();
}

bool ForwardThread::mayTakeFirst(bool primary) const {
    if (stopping_ || queue_.empty() || alone_) return false;
    const PendingForward* first = queue_.front().prediction;
    if (first && first->model->sideBySide()) return running_ == 0 || first->model == sideBySideModel_;
    return primary && running_ == 0;
}

void ForwardThread::growTeam(int teamSize) {
    for (; helpers_ + 1 < teamSize; ++helpers_) {
        std::thread([this] { serve(false); }).detach();
    }
}

void ForwardThread::warmTeam(const TorchModel& model, const at::Tensor& input) {
    std::unique_lock lock(mutex_);
    growTeam(model.forwardThreads());
    warmModel_ = &model;
    warmInput_ = input;
    warmed_ = 0;
    ++warmRound_;
    ready_.notify_all();
    // Waits even when stopping: no helper may still be inside a forward once the
    // preparation has ended.
    idle_.wait(lock, [this] { return warmed_ == helpers_; });
    warmModel_ = nullptr;
    warmInput_ = at::Tensor();
}

void ForwardThread::serve(bool primary) {
    if (primary) {
        useThreads(1);
        // Costly forwards run here: their blocks are kept between forwards.
        keepThreadLargeBlocks();
    }
    uint64_t warmRound = 0;  // a helper's last warm-up round
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            // Once stopped, nothing more starts: the process is exiting.
            ready_.wait(lock, [&] { return mayTakeFirst(primary) || (!primary && warmRound != warmRound_); });
            if (!primary && warmRound != warmRound_) {
                warmRound = warmRound_;
                const TorchModel* model = warmModel_;
                const at::Tensor input = warmInput_;
                lock.unlock();
                if (model != nullptr) model->warmUp(input);
                lock.lock();
                ++warmed_;
                idle_.notify_all();
                continue;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
            if (item.prediction && item.prediction->model->sideBySide()) {
                sideBySideModel_ = item.prediction->model;
                ++running_;
            } else {
                alone_ = true;
            }
        }
        if (item.job) {
            item.job();
        } else {
            const TorchModel& model = *item.prediction->model;
            if (primary) useThreads(model.intraOpThreads());
            model.runForward(*item.prediction);
            // A pending prediction may be gone as soon as its promise is set.
            item.prediction->done.set_value();
        }
        {
            std::lock_guard lock(mutex_);
            if (alone_) {
                alone_ = false;
            } else {
                --running_;
            }
        }
        // The next item may be one that waited for the running forwards to end.
        ready_.notify_all();
        idle_.notify_all();
    }
}

}  // namespace coreml
