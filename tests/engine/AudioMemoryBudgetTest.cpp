// AudioMemoryBudget: admission in arrival order, the oversize request that runs
// alone, resizing, the environment value, and a many-thread run that checks the
// bytes held at once never pass the budget. Waiting threads are observed through
// waitingCount(), so no test depends on timing; waitUntil only guards against a hang.
#include "engine/AudioMemoryBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace coreml {
namespace {

using Reservation = AudioMemoryBudget::Reservation;

// True once `condition` holds; false after a generous guard against a hang.
bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Records the order in which background requests were admitted.
class AdmissionLog {
public:
    void add(const std::string& name) {
        const std::lock_guard<std::mutex> guard(mutex_);
        names_.push_back(name);
    }
    std::vector<std::string> names() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return names_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

// A thread that reserves `bytes`, logs its admission and holds the bytes until
// release() (or its destruction).
class Requester {
public:
    Requester(AudioMemoryBudget& budget, AdmissionLog& log, std::string name, int64_t bytes)
        : thread_([&budget, &log, name, bytes, this] {
              Reservation reservation = budget.reserve(bytes);
              log.add(name);
              std::unique_lock<std::mutex> lock(mutex_);
              released_.wait(lock, [this] { return release_; });
          }) {}
    ~Requester() {
        release();
        thread_.join();
    }
    void release() {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::thread thread_;
};

TEST(AudioMemoryBudget, ReservationsAddUpAndGiveBackOnDestruction) {
    AudioMemoryBudget budget(100);
    {
        Reservation a = budget.reserve(30);
        Reservation b = budget.reserve(70);
        EXPECT_EQ(budget.heldBytes(), 100);
        Reservation moved = std::move(a);
        EXPECT_EQ(moved.bytes(), 30);
        EXPECT_EQ(a.bytes(), 0);
        EXPECT_EQ(budget.heldBytes(), 100);
        b.release();
        b.release();
        EXPECT_EQ(budget.heldBytes(), 30);
    }
    EXPECT_EQ(budget.heldBytes(), 0);
    EXPECT_EQ(budget.peakHeldBytes(), 100);
    EXPECT_EQ(budget.waitingCount(), 0u);
}

TEST(AudioMemoryBudget, ResizeCorrectsTheHeldBytesWithoutWaiting) {
    struct Case {
        int64_t reserved, resizedTo, expectedHeld;
    };
    const Case cases[] = {
        {50, 80, 80},    // the decoder produced more than the container said
        {50, 20, 20},    // less
        {50, 500, 500},  // growing never waits, even beyond the budget
        {50, -5, 0},
    };
    for (const Case& c : cases) {
        AudioMemoryBudget budget(100);
        Reservation reservation = budget.reserve(c.reserved);
        reservation.resize(c.resizedTo);
        EXPECT_EQ(reservation.bytes(), c.expectedHeld) << c.reserved << " -> " << c.resizedTo;
        EXPECT_EQ(budget.heldBytes(), c.expectedHeld) << c.reserved << " -> " << c.resizedTo;
        reservation.release();
        EXPECT_EQ(budget.heldBytes(), 0);
    }
}

TEST(AudioMemoryBudgetConcurrency, RequestThatDoesNotFitWaitsUntilBytesAreGivenBack) {
    AudioMemoryBudget budget(100);
    AdmissionLog log;
    std::optional<Reservation> holder = budget.reserve(60);
    Requester waiting(budget, log, "fifty", 50);
    ASSERT_TRUE(waitUntil([&] { return budget.waitingCount() == 1; }));
    EXPECT_TRUE(log.names().empty());
    holder.reset();
    ASSERT_TRUE(waitUntil([&] { return log.names().size() == 1; }));
    EXPECT_EQ(budget.heldBytes(), 50);
    EXPECT_EQ(budget.peakHeldBytes(), 60);
}

TEST(AudioMemoryBudgetConcurrency, SmallRequestDoesNotOvertakeALargerOneThatArrivedFirst) {
    AudioMemoryBudget budget(100);
    AdmissionLog log;
    std::optional<Reservation> holder = budget.reserve(50);
    Requester large(budget, log, "large", 80);
    ASSERT_TRUE(waitUntil([&] { return budget.waitingCount() == 1; }));
    // 10 would fit beside the 50 held, but it queues behind the large request.
    Requester small(budget, log, "small", 10);
    ASSERT_TRUE(waitUntil([&] { return budget.waitingCount() == 2; }));
    EXPECT_TRUE(log.names().empty());
    holder.reset();
    // Both fit now and are admitted together; which of the two threads logs first is
    // up to the scheduler.
    ASSERT_TRUE(waitUntil([&] { return log.names().size() == 2; }));
    std::vector<std::string> admitted = log.names();
    std::sort(admitted.begin(), admitted.end());
    EXPECT_EQ(admitted, (std::vector<std::string>{"large", "small"}));
    EXPECT_EQ(budget.heldBytes(), 90);
}

TEST(AudioMemoryBudgetConcurrency, OversizeRequestRunsAloneOnceEverythingElseIsGivenBack) {
    AudioMemoryBudget budget(100);
    AdmissionLog log;
    std::optional<Reservation> holder = budget.reserve(1);
    std::optional<Requester> oversize;
    oversize.emplace(budget, log, "oversize", 500);
    ASSERT_TRUE(waitUntil([&] { return budget.waitingCount() == 1; }));
    Requester after(budget, log, "after", 10);
    ASSERT_TRUE(waitUntil([&] { return budget.waitingCount() == 2; }));
    holder.reset();
    ASSERT_TRUE(waitUntil([&] { return log.names().size() == 1; }));
    EXPECT_EQ(log.names().front(), "oversize");
    EXPECT_EQ(budget.heldBytes(), 500);
    // Nothing joins it while it runs.
    EXPECT_EQ(budget.waitingCount(), 1u);
    oversize.reset();  // releases and joins
    ASSERT_TRUE(waitUntil([&] { return log.names().size() == 2; }));
    EXPECT_EQ(budget.heldBytes(), 10);
}

TEST(AudioMemoryBudgetConcurrency, ShrinkingAReservationAdmitsTheNextRequest) {
    AudioMemoryBudget budget(100);
    AdmissionLog log;
    Reservation estimate = budget.reserve(90);
    Requester next(budget, log, "next", 40);
    ASSERT_TRUE(waitUntil([&] { return budget.waitingCount() == 1; }));
    estimate.resize(60);  // the decoder produced less than the estimate
    ASSERT_TRUE(waitUntil([&] { return log.names().size() == 1; }));
    EXPECT_EQ(budget.heldBytes(), 100);
}

// Many threads reserve, resize and release random amounts, some larger than the
// budget. The bytes held at once (counted by the test itself) stay within the
// budget unless one oversize request holds them alone, every request is admitted,
// and nothing is held at the end.
TEST(AudioMemoryBudgetConcurrency, ManyThreadsNeverHoldMoreThanTheBudgetAndAllFinish) {
    constexpr int64_t budgetBytes = 1000;
    constexpr int threads = 16;
    constexpr int rounds = 200;
    AudioMemoryBudget budget(budgetBytes);
    std::mutex mutex;
    int64_t heldNow = 0;
    int holders = 0;
    std::vector<std::string> violations;
    std::atomic<int> admitted{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            std::uniform_int_distribution<int64_t> size(2, 400);  // halves stay above 0
            for (int r = 0; r < rounds; ++r) {
                const int64_t bytes = r % 37 == 5 ? budgetBytes * 2 : size(random);
                Reservation reservation = budget.reserve(bytes);
                {
                    const std::lock_guard<std::mutex> guard(mutex);
                    heldNow += bytes;
                    ++holders;
                    if (heldNow > budgetBytes && holders > 1) {
                        violations.push_back(std::to_string(heldNow) + " bytes held by " + std::to_string(holders));
                    }
                }
                ++admitted;
                std::this_thread::yield();
                const int64_t corrected = bytes / 2;  // the real size turned out smaller
                {
                    // Counted down before the budget gives the bytes back, as at release.
                    const std::lock_guard<std::mutex> guard(mutex);
                    heldNow -= bytes - corrected;
                }
                reservation.resize(corrected);
                {
                    // Leave the held count before the bytes are given back.
                    const std::lock_guard<std::mutex> guard(mutex);
                    heldNow -= corrected;
                    --holders;
                }
                reservation.release();
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(admitted.load(), threads * rounds);
    EXPECT_TRUE(violations.empty()) << violations.size() << " violations, first: " << violations.front();
    EXPECT_EQ(budget.heldBytes(), 0);
    EXPECT_EQ(budget.waitingCount(), 0u);
    EXPECT_GE(budget.peakHeldBytes(), budgetBytes * 2);
}

}  // namespace
}  // namespace coreml
