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
    // The environment variable that sets the budget in whole mebibytes.
    static constexpr const char* kEnvironmentVariable = "COREML_HELPER_AUDIO_BUDGET_MB";
    // The default budget: 1 GiB, or a quarter of physical memory when that is less.
    static constexpr int64_t kDefaultBudgetBytes = int64_t{1} << 30;
    // The environment variable that sets the held-signal limit in whole mebibytes (0
    // allowed): the longest decoded 16 kHz signal a classification holds whole; a longer
    // file is read twice and holds a working set that does not grow with its length.
    static constexpr const char* kHeldSignalEnvironmentVariable = "COREML_HELPER_HELD_SIGNAL_MB";
    // The default held-signal limit: 64 MiB, about 17 minutes of audio.
    static constexpr int64_t kDefaultHeldSignalBytes = int64_t{64} << 20;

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

    // The budget of this process: kEnvironmentVariable when set (an invalid value is
    // logged and ignored), otherwise min(kDefaultBudgetBytes, physical memory / 4).
    static int64_t defaultBudgetBytes();

    // Bytes for a kEnvironmentVariable value: a whole number of mebibytes from 1 to
    // 2^40, surrounding spaces allowed. Throws std::invalid_argument otherwise.
    static int64_t parseMegabytes(std::string_view text);

    // The held-signal limit of this process: kHeldSignalEnvironmentVariable when set (an
    // invalid value is logged and ignored), otherwise kDefaultHeldSignalBytes.
    static int64_t defaultHeldSignalBytes();

    // Bytes for a kHeldSignalEnvironmentVariable value: as parseMegabytes, 0 allowed.
    static int64_t parseHeldSignalMegabytes(std::string_view text);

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
