// AudioMemoryBudget: bounds the bytes of audio that classifications hold at once.
//
// A classification asks for a Reservation of its estimated bytes before it decodes
// and keeps it until its signal is freed. Requests are admitted strictly in the order
// they call reserve(): the head waits until its bytes fit beside those already held,
// and everything behind it waits too, so a large file is never overtaken for ever by
// small ones. A request larger than the whole budget is admitted once nothing else is
// held, so it runs alone rather than never. Waiting blocks the calling thread on a
// condition variable (no spinning); a holder never waits for the budget again, so
// holders always finish and the head is always admitted in the end.
//
// A Reservation can be resized once the real size is known; growing never waits (the
// memory already exists) and may take the held total above the budget, which only
// delays later admissions. All members may be called from any thread; the budget must
// outlive its reservations.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace coreml {

class AudioMemoryBudget {
public:
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();

        // Sets the held bytes to `bytes` (negative counts as 0) without waiting.
        void resize(int64_t bytes) noexcept;
        // Gives the bytes back now; later calls and the destructor do nothing.
        void release() noexcept;
        int64_t bytes() const noexcept { return bytes_; }

    private:
        friend class AudioMemoryBudget;
        Reservation(AudioMemoryBudget* budget, int64_t bytes) noexcept : budget_(budget), bytes_(bytes) {}
        AudioMemoryBudget* budget_ = nullptr;
        int64_t bytes_ = 0;
    };

    // budgetBytes < 1 counts as 1.
    explicit AudioMemoryBudget(int64_t budgetBytes);
    AudioMemoryBudget(const AudioMemoryBudget&) = delete;
    AudioMemoryBudget& operator=(const AudioMemoryBudget&) = delete;

    // Blocks until `bytes` (negative counts as 0) are admitted in arrival order.
    Reservation reserve(int64_t bytes);

    int64_t budgetBytes() const noexcept { return budgetBytes_; }
    // Bytes held by live reservations now, and the most ever held at once.
    int64_t heldBytes() const;
    int64_t peakHeldBytes() const;
    // Calls of reserve() currently waiting.
    size_t waitingCount() const;

private:
    void change(int64_t deltaBytes) noexcept;

    const int64_t budgetBytes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int64_t heldBytes_ = 0;
    int64_t peakHeldBytes_ = 0;
    uint64_t nextTicket_ = 0;     // handed to the next caller of reserve()
    uint64_t servingTicket_ = 0;  // the ticket at the head of the queue
};

}  // namespace coreml
