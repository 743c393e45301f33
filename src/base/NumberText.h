// Number text for diagnostic lines and messages.
#pragma once

#include <string>

namespace coreml {

// The shortest decimal text that reads back to the same double, always with a
// fractional part ("1.0", "0.0", "0.75", "0.0001"); exponent form below 1e-4
// and from 2^53 up ("5e-05", "1.5e-07", "1e+16"). "nan", "inf", "-inf" for
// non-finite values.
std::string shortestDoubleText(double value);

// Seconds as a clock, "m:ss", or "h:mm:ss" from one hour on, rounded to the nearest
// second; negative and non-finite values read "0:00".
std::string clockText(double seconds);

}  // namespace coreml
