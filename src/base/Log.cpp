/*
 * Builds each diagnostic as one complete line, which emit gives to the calling thread's sink or,
 * without one, to standard error. The sink is a thread-local pointer into a live ScopedLogSink, so
 * rerouting one thread needs no lock and leaves the others alone. Both log functions swallow
 * exceptions, including those a sink throws.
 */
#include "base/Log.h"

#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "base/WriteAll.h"

namespace coreml {
namespace {

thread_local const std::function<void(std::string_view)>* threadSink = nullptr;

// One finished line (with its LF) to this thread's sink, else to descriptor 2.
void emit(const std::string& line) {
    if (threadSink) {
        (*threadSink)(std::string_view(line).substr(0, line.size() - 1));
        return;
    }
    writeAll(STDERR_FILENO, line);
}

}  // namespace

// Remembers the sink in force before installing its own, so nested scopes must end in reverse
// order: if the outer one ended first, the inner destructor would reinstall a pointer to a
// destroyed sink.
ScopedLogSink::ScopedLogSink(std::function<void(std::string_view line)> sink)
    : sink_(std::move(sink)), previous_(threadSink) {
    threadSink = &sink_;
}

ScopedLogSink::~ScopedLogSink() { threadSink = previous_; }

void logError(std::string_view message) noexcept {
    try {
        std::string line;
        // 16 characters of prefix plus the LF, so the appends below need no second allocation.
        line.reserve(message.size() + 17);
        line += "[coreml-helper] ";
        line += message;
        line += '\n';
        emit(line);
    } catch (...) {
        // Out of memory while building the line: the diagnostic is dropped.
    }
}

void logSystem(std::string_view message) noexcept {
    try {
        const auto now = WallClock::now();
        const std::time_t seconds = WallClock::to_time_t(now);
        // Only the part within the second is kept: 1700000000007 ms leaves 7, printed as ".007".
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm local{};
        // The reentrant form is needed because localtime shares one static result among threads.
        localtime_r(&seconds, &local);
        char stamp[64];
        const size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        char head[128];
        const int headLength =
            std::snprintf(head, sizeof head, "%.*s.%03d coreml-helper[%d] ", static_cast<int>(stampLength), stamp,
                          static_cast<int>(millis), static_cast<int>(getpid()));
        std::string line(head, headLength > 0 ? static_cast<size_t>(headLength) : 0);
        line += message;
        line += '\n';
        emit(line);
    } catch (...) {
    }
}

double elapsedMs(WallClock::time_point start) {
    return std::chrono::duration<double, std::milli>(WallClock::now() - start).count();
}

std::string formatMs(double milliseconds) {
    char text[512];  // "%.1f" of the largest double needs about 312 characters
    const int length = std::snprintf(text, sizeof text, "%.1fms", milliseconds);
    return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

}  // namespace coreml
