// Number text for diagnostics: the shortest text that reads back as the same
// double, always with a fraction or an exponent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/NumberText.h"

namespace coreml {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(NumberTextTest, ShortestRoundTripWithFraction) {
    struct Case {
        double value;
        std::string text;
    };
    const Case cases[] = {
        {1.0, "1.0"},           {0.0, "0.0"},
        {0.75, "0.75"},         {5e-05, "5e-05"},
        {0.0001, "0.0001"},     {0.123456789, "0.123456789"},
        {0.1, "0.1"},           {1.0 / 3.0, "0.3333333333333333"},
        {0.00012, "0.00012"},   {1.5e-07, "1.5e-07"},
        {9.99e-05, "9.99e-05"}, {2.0, "2.0"},
        {123.5, "123.5"},       {1e16, "1e+16"},
        {-0.5, "-0.5"},         {nan, "nan"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortestDoubleText(c.value), c.text) << c.text;
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::stod(shortestDoubleText(c.value)), c.value);
        }
    }
}

}  // namespace
}  // namespace coreml
