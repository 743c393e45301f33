// Diagnostic output and timing helpers, callable from any thread.
//
// logError: "[coreml-helper] " + message + LF, handed to file descriptor 2 in one
// write(2), no lock, no buffering. logSystem: the feature engine's own lines, a
// time-stamped line without that prefix, also one write. Neither ever throws.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace coreml {

using WallClock = std::chrono::system_clock;

void logError(std::string_view message) noexcept;
void logSystem(std::string_view message) noexcept;

// Milliseconds since `start`, unrounded.
double elapsedMs(WallClock::time_point start);

// "%.1fms": 7 -> "7.0ms", 0.04 -> "0.0ms".
std::string formatMs(double milliseconds);

}  // namespace coreml
