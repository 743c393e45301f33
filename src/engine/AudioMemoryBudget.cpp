/*
 * Admits callers by ticket against a shared total of held bytes, and reads the budget and
 * held-signal limits from the environment. reserve() blocks until its ticket is served and its
 * bytes fit, then returns a Reservation that owns them. Resizing, releasing or destroying that
 * object passes a difference to change(), which updates the total and wakes waiters when it falls.
 */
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

// The source is left without a budget, so its destructor gives nothing back and the bytes are
// returned once.
AudioMemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

AudioMemoryBudget::Reservation& AudioMemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // The bytes held so far go back first, or overwriting the fields would leave them counted
        // for good.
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
    // Only the difference is passed on: going from 100 to 40 bytes changes the total by -60.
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
    // With a budget of 100 and 60 held, a request for 50 waits, and a later one for 10 waits
    // behind it although it would fit. Once the total drops to 50, the 50 is admitted. If a resize
    // has taken the total above the budget, the remainder is negative and even a request for 0
    // bytes waits.
    const uint64_t ticket = nextTicket_++;
    // Compared as "bytes <= budget - held" so that no sum can overflow.
    changed_.wait(lock,
                  [&] { return ticket == servingTicket_ && (heldBytes_ == 0 || bytes <= budgetBytes_ - heldBytes_); });
    // The ticket advances under the same lock that adds the bytes, so the next caller in line
    // tests its request against the new total.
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
    // Growth cannot admit anyone. All waiters are woken because only the one holding the serving
    // ticket can proceed, and notify_one might pick another.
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
    // Tickets handed out but not yet admitted.
    return static_cast<size_t>(nextTicket_ - servingTicket_);
}

namespace {

// A whole number of mebibytes from minMegabytes to 2^40, surrounding spaces allowed, as
// bytes; errors name the setting as `what`.
int64_t parseMegabytesSetting(std::string_view text, const std::string& what, int64_t minMegabytes) {
    constexpr int64_t maxMegabytes = int64_t{1} << 40;
    // The cast matters because std::isspace is undefined for negative char values.
    const auto notSpace = [](char c) { return !std::isspace(static_cast<unsigned char>(c)); };
    const auto first = std::find_if(text.begin(), text.end(), notSpace);
    // base() of the reverse search is one past the last non-space. For blank text it is the
    // beginning while first is the end, so the digits come out empty.
    const auto last = std::find_if(text.rbegin(), text.rend(), notSpace).base();
    const std::string_view digits = first < last ? std::string_view(first, last) : std::string_view();
    const std::string quoted = what + " \"" + std::string(text) + "\"";
    if (digits.empty()) throw std::invalid_argument(quoted + " is not a number of megabytes");
    int64_t megabytes = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') throw std::invalid_argument(quoted + " is not a number of megabytes");
        megabytes = megabytes * 10 + (c - '0');
        // Checked after each digit, so the value never exceeds ten times the limit plus 9 and
        // cannot overflow, however long the text is.
        if (megabytes > maxMegabytes) {
            throw std::invalid_argument(quoted + " is above " + std::to_string(maxMegabytes) + " MB");
        }
    }
    if (megabytes < minMegabytes) {
        throw std::invalid_argument(quoted + " is below " + std::to_string(minMegabytes) + " MB");
    }
    // 64 becomes 67108864; the largest value, 2^40, becomes 2^60 and still fits.
    return megabytes << 20;
}

}  // namespace

int64_t AudioMemoryBudget::parseMegabytes(std::string_view text) {
    return parseMegabytesSetting(text, "audio budget", 1);
}

int64_t AudioMemoryBudget::parseHeldSignalMegabytes(std::string_view text) {
    return parseMegabytesSetting(text, "held signal limit", 0);
}

int64_t AudioMemoryBudget::defaultHeldSignalBytes() {
    if (const char* text = std::getenv(kHeldSignalEnvironmentVariable)) {
        try {
            return parseHeldSignalMegabytes(text);
        } catch (const std::invalid_argument& error) {
            // An invalid value falls through to the default below instead of stopping the process.
            logError(std::string("ignoring ") + kHeldSignalEnvironmentVariable + ": " + error.what());
        }
    }
    return kDefaultHeldSignalBytes;
}

int64_t AudioMemoryBudget::defaultBudgetBytes() {
    if (const char* text = std::getenv(kEnvironmentVariable)) {
        try {
            return parseMegabytes(text);
        } catch (const std::invalid_argument& error) {
            logError(std::string("ignoring ") + kEnvironmentVariable + ": " + error.what());
        }
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell, and the fixed default then applies.
    if (pages <= 0 || pageBytes <= 0) return kDefaultBudgetBytes;
    const int64_t physicalBytes = static_cast<int64_t>(pages) * pageBytes;
    // 2 GiB of memory gives 512 MiB; 8 GiB would give 2 GiB and is capped at 1 GiB.
    return std::max<int64_t>(1, std::min(kDefaultBudgetBytes, physicalBytes / 4));
}

}  // namespace coreml
