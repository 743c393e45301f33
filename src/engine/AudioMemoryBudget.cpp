#include "engine/AudioMemoryBudget.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/Log.h"

namespace coreml {

AudioMemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

AudioMemoryBudget::Reservation& AudioMemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

AudioMemoryBudget::Reservation::~Reservation() { release(); }

void AudioMemoryBudget::Reservation::resize(int64_t bytes) noexcept {
    bytes = std::max<int64_t>(0, bytes);
    if (budget_ == nullptr) return;
    budget_->change(bytes - bytes_);
    bytes_ = bytes;
}

void AudioMemoryBudget::Reservation::release() noexcept {
    if (budget_ == nullptr) return;
    budget_->change(-bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

AudioMemoryBudget::AudioMemoryBudget(int64_t budgetBytes) : budgetBytes_(std::max<int64_t>(1, budgetBytes)) {}

AudioMemoryBudget::Reservation AudioMemoryBudget::reserve(int64_t bytes) {
    bytes = std::max<int64_t>(0, bytes);
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    // Compared as "bytes <= budget - held" so that no sum can overflow.
    changed_.wait(lock,
                  [&] { return ticket == servingTicket_ && (heldBytes_ == 0 || bytes <= budgetBytes_ - heldBytes_); });
    ++servingTicket_;
    heldBytes_ += bytes;
    peakHeldBytes_ = std::max(peakHeldBytes_, heldBytes_);
    lock.unlock();
    // The next ticket may fit beside this one.
    changed_.notify_all();
    return Reservation(this, bytes);
}

void AudioMemoryBudget::change(int64_t deltaBytes) noexcept {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        heldBytes_ += deltaBytes;
        peakHeldBytes_ = std::max(peakHeldBytes_, heldBytes_);
    }
    if (deltaBytes < 0) changed_.notify_all();
}

int64_t AudioMemoryBudget::heldBytes() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return heldBytes_;
}

int64_t AudioMemoryBudget::peakHeldBytes() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return peakHeldBytes_;
}

size_t AudioMemoryBudget::waitingCount() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<size_t>(nextTicket_ - servingTicket_);
}

}  // namespace coreml
