/*
 * Formats doubles as text, either with just enough digits to restore the value or as a rounded
 * clock time.
 */
#include "base/NumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace coreml {

std::string shortestDoubleText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const double magnitude = std::fabs(value);
    // to_chars without a precision gives the shortest round-trip digits; the
    // form is fixed by magnitude, not by which text is shorter.
    const bool exponent = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 9007199254740992.0);
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // Fixed form writes a whole number without a point, so 3 becomes "3.0"; exponent text such as
    // "1e+16" stays as it is.
    if (!exponent && text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string clockText(double seconds) {
    // Rounding comes before the split into fields, so 59.6 gives "1:00" and not "0:60". Non-finite
    // values are replaced first because llround has no defined result for them.
    const auto total = static_cast<long long>(std::llround(std::max(0.0, std::isfinite(seconds) ? seconds : 0.0)));
    char text[64];
    if (total >= 3600) {
        // 3725 seconds gives 1, 62 % 60 = 2 and 5, hence "1:02:05".
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

}  // namespace coreml
