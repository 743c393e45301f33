// The JSON writer: what each style writes, and where the commas go.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/JsonWriter.h"

namespace coreml {
namespace {

// Leaves nonFiniteAsNull at its default, and the non-finite test relies on that default making
// number() throw.
constexpr JsonStyle kShortest{.escapeSlash = true, .numbers = JsonStyle::NumberLayout::shortest};
// Leaves escapeSlash at its default, so this style also serves as the one that writes a/b
// unchanged.
constexpr JsonStyle kFixedInRange{.numbers = JsonStyle::NumberLayout::fixedInRange, .nonFiniteAsNull = true};

// Each call builds a new writer, so no comma or earlier text can end up in the result.
std::string numberText(double value, JsonStyle style) { return JsonWriter(style).number(value).text(); }

TEST(JsonWriter, NumbersInEachLayoutReadBackToTheSameDouble) {
    struct Case {
        double value;
        std::string shortest;
        std::string fixedInRange;
    };
    // The shortest layout takes the exponent only when it is strictly shorter, counted before ".0"
    // is added: 100000 has six characters against five in 1e+05, while 1200000 and 1.2e+06 tie at
    // seven and stay plain. The fixedInRange layout goes by magnitude instead: 0.0001 and
    // 999999999999999.9 are written out, 9.99e-05 and 1e15 get an exponent.
    const Case cases[] = {
        {0.0, "0.0", "0.0"},
        {-0.0, "-0.0", "-0.0"},
        {1.0, "1.0", "1.0"},
        {0.1, "0.1", "0.1"},
        {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333"},
        // A float widened to double: 16 digits read back, a 17th is not needed.
        {static_cast<double>(0.17723063f), "0.1772306263446808", "0.1772306263446808"},
        {0.0001, "1e-04", "0.0001"},
        {0.0002, "2e-04", "0.0002"},
        {0.00012, "0.00012", "0.00012"},
        {0.001, "0.001", "0.001"},
        {9.99e-05, "9.99e-05", "9.99e-05"},
        {5e-324, "5e-324", "5e-324"},
        {100000.0, "1e+05", "100000.0"},
        {1200000.0, "1200000.0", "1200000.0"},
        {-123.25, "-123.25", "-123.25"},
        {123456789012345.0, "123456789012345.0", "123456789012345.0"},
        {999999999999999.9, "999999999999999.9", "999999999999999.9"},
        {1e15, "1e+15", "1e+15"},
        {1.5e300, "1.5e+300", "1.5e+300"},
        {-2.5e-100, "-2.5e-100", "-2.5e-100"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(numberText(c.value, kShortest), c.shortest) << c.value;
        EXPECT_EQ(numberText(c.value, kFixedInRange), c.fixedInRange) << c.value;
        for (const std::string& text : {c.shortest, c.fixedInRange}) {
            const double readBack = std::strtod(text.c_str(), nullptr);  // stod refuses subnormals
            EXPECT_EQ(readBack, c.value) << text;
            // -0.0 equals 0.0, so the comparison above would pass with the sign lost; only the
            // sign bit tells them apart.
            EXPECT_EQ(std::signbit(readBack), std::signbit(c.value)) << text;
        }
    }
}

TEST(JsonWriter, NonFiniteNumbersFailNamingTheKeyOrBecomeNull) {
    const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (const double value : values) {
        JsonWriter strict(kShortest);
        // The key goes in before the number because the error message quotes it.
        strict.beginObject().key("prob");
        try {
            // Has to throw; the line after it reports a failure when the call returns normally.
            strict.number(value);
            ADD_FAILURE() << value;
        } catch (const JsonEncodingError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("\"prob\" is ") +
                                                     (std::isnan(value) ? "NaN" : "infinite") +
                                                     ", which JSON cannot represent");
        }
        EXPECT_EQ(numberText(value, kFixedInRange), "null");
    }
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonNeedsAndTheSlashWhenAsked) {
    struct Case {
        std::string text;
        std::string withSlash;
        std::string plain;
    };
    const Case cases[] = {
        {"a/b", R"("a\/b")", R"("a/b")"},
        {"\"\\", R"("\"\\")", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xC3\xA9\xF0\x9F\x8E\xB8", "\"\xC3\xA9\xF0\x9F\x8E\xB8\"", "\"\xC3\xA9\xF0\x9F\x8E\xB8\""},
        // Ill-formed: a lone continuation byte, a surrogate, a truncated sequence at the end.
        {"\x80x\xED\xA0\x80y\xF0\x9F\x8E", "\"\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy\xEF\xBF\xBD\"",
         "\"\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonWriter(kShortest).string(c.text).text(), c.withSlash) << c.text;
        EXPECT_EQ(JsonWriter(kFixedInRange).string(c.text).text(), c.plain) << c.text;
    }
}

TEST(JsonWriter, NestedValuesAreSeparatedByCommasOnly) {
    // labelProbabilities is handed a vector of this local type and writes its label and prob as
    // one object per entry.
    struct Entry {
        std::string label;
        double prob;
    };
    const std::vector<Entry> entries = {{"a", 0.5}, {"b/c", 0.25}, {"d", 0.125}};
    JsonWriter out(kFixedInRange);
    // The smallest int64 is spelled as a subtraction because 9223372036854775808 does not fit a
    // signed 64-bit literal.
    out.beginObject().key("id").integer(-9223372036854775807 - 1).key("ok").boolean(false);
    // The limit of 2 keeps the first two entries in their given order; the call below without a
    // limit writes all three.
    out.key("empty").beginArray().endArray().key("none").strings({}).key("cut").labelProbabilities(entries, 2);
    out.key("all").labelProbabilities(entries).key("list").strings({"x", ""});
    out.key("inner").beginObject().endObject().endObject();
    EXPECT_EQ(out.text(), R"({"id":-9223372036854775808,"ok":false,"empty":[],"none":[],)"
                          R"("cut":[{"label":"a","prob":0.5},{"label":"b/c","prob":0.25}],)"
                          R"("all":[{"label":"a","prob":0.5},{"label":"b/c","prob":0.25},{"label":"d","prob":0.125}],)"
                          R"("list":["x",""],"inner":{}})");
}

}  // namespace
}  // namespace coreml
