// Diagnostic output and timing helpers, callable from any thread.
//
// logError: "[coreml-helper] " + message + LF, handed to file descriptor 2 in one
// write(2), no lock, no buffering. logSystem: the feature engine's own lines, a
// time-stamped line without that prefix, also one write. Neither ever throws.
// A ScopedLogSink reroutes one thread's lines, for a front end that shows them itself.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace coreml {

using WallClock = std::chrono::system_clock;

void logError(std::string_view message) noexcept;
void logSystem(std::string_view message) noexcept;

// While it lives, logError and logSystem lines of the creating thread go to `sink`
// (the whole line without its LF) instead of descriptor 2; an exception from the sink
// drops the line. Scopes nest; each must end on the thread that created it.
class ScopedLogSink {
public:
    explicit ScopedLogSink(std::function<void(std::string_view line)> sink);
    ~ScopedLogSink();
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    std::function<void(std::string_view)> sink_;
    const std::function<void(std::string_view)>* previous_;
};

// Milliseconds since `start`, unrounded.
double elapsedMs(WallClock::time_point start);

// "%.1fms": 7 -> "7.0ms", 0.04 -> "0.0ms".
std::string formatMs(double milliseconds);

}  // namespace coreml
