// Request decoding and response encoding.
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/Protocol.h"

namespace coreml {
namespace {

using nlohmann::json;

// Only the top level is listed, so a nested name such as "prob" inside topProbs never shows up.
// The set makes a comparison independent of the order in which the keys were written.
std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) keys.insert(item.key());
    return keys;
}

// One request line with the fields it must decode to. An empty optional stands both for an absent
// key and for an explicit null, while an empty string is a value that was given.
struct DecodeCase {
    std::string line;
    int64_t id;
    std::string type;
    std::optional<std::string> filePath;
    std::optional<std::string> modelPath;
};

TEST(RequestDecoding, AcceptsWellFormedRequests) {
    const DecodeCase cases[] = {
        {R"({"id":1,"type":"configure","modelPath":"/m/x.mlmodelc"})", 1, "configure", {}, "/m/x.mlmodelc"},
        {R"({"id":2,"type":"classify","filePath":"a.wav"})", 2, "classify", "a.wav", {}},
        {R"({"type":"classify","id":3,"filePath":null,"modelPath":null})", 3, "classify", {}, {}},
        {R"({"id":4,"type":"","extra":{"filePath":5},"list":[1,2,{"id":"x"}],"n":1e300})", 4, "", {}, {}},
        {R"(  {"id" : 5 , "type" : "x"}  )", 5, "x", {}, {}},
        {R"({"id":-1,"type":"classify","filePath":""})", -1, "classify", "", {}},
        {R"({"id":6,"type":"a\/b\u00e9\ud83c\udfb8"})", 6, "a/b\xC3\xA9\xF0\x9F\x8E\xB8", {}, {}},
        {R"({"id":7,"id":8,"type":"t"})", 8, "t", {}, {}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.line);
        const HelperRequest request = decodeRequest(c.line);
        EXPECT_EQ(request.id, c.id);
        EXPECT_EQ(request.type, c.type);
        // Comparing optionals keeps "" apart from no value, so the row with id -1 fails if an
        // empty path is turned into a missing one.
        EXPECT_EQ(request.filePath, c.filePath);
        EXPECT_EQ(request.modelPath, c.modelPath);
    }
}

// Every "id" form: the whole value of the number decides, not its spelling.
TEST(RequestDecoding, IdMustBeAWholeNumberInInt64Range) {
    // Several rows fail if the number goes through a double or through its bare digits.
    // 9007199254740993 is 2^53 + 1 and would round to ...992; 7.000000000000000000001 would round
    // to 7 and 1e-400 to 0, though neither is whole. The digits of -92233720368547758080e-1 are
    // out of range on their own, yet the value is exactly -2^63, so the range can be judged only
    // after the exponent is applied. A zero stays zero even when its exponent does not fit into 64
    // bits.
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"7", 7},
        {"7.0", 7},
        {"70e-1", 7},
        {"0.7e1", 7},
        {"1E2", 100},
        {"-0", 0},
        {"-0.0", 0},
        {"0e999999999999999999999", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"9223372036854775807.0", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"-92233720368547758080e-1", std::numeric_limits<int64_t>::min()},
        {"9007199254740993.0", 9007199254740993},  // not representable as a double
        {"9223372036854775808", std::nullopt},     // 2^63
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"2.5", std::nullopt},
        {"7.000000000000000000001", std::nullopt},
        {"1e300", std::nullopt},
        {"1e-400", std::nullopt},
        {"\"7\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[7]", std::nullopt},
        {"{\"id\":7}", std::nullopt},
    };
    for (const auto& [idText, expected] : cases) {
        // The text goes in without added quotes, so each row also picks the JSON type: 7 is a
        // number, while "7" with its own quotes is a string and must be refused.
        const std::string line = R"({"id":)" + idText + R"(,"type":"configure"})";
        SCOPED_TRACE(line);
        if (expected) {
            EXPECT_EQ(decodeRequest(line).id, *expected);
            // Both readers have to agree on the id, otherwise a request could be answered under a
            // different id depending on whether it decoded.
            EXPECT_EQ(extractRequestId(line), expected);
        } else {
            // The same bad id shows in two ways: decodeRequest throws, extractRequestId returns an
            // empty optional.
            EXPECT_THROW(decodeRequest(line), DecodingError);
            EXPECT_EQ(extractRequestId(line), std::nullopt);
        }
    }
}

TEST(RequestDecoding, RejectsWithAReadableDescription) {
    // Each row pairs a line with a fragment its description must contain, so the wording around
    // the fragment may change freely. The row with a NUL byte passes its length of 20, because a
    // string built from the literal alone would end at the NUL and test a shorter line. Key names
    // are matched by exact case, which is why "ID" leaves "id" missing.
    const std::pair<std::string, std::string> cases[] = {
        {"", "parse error"},
        {"   ", "parse error"},
        {"{", "parse error"},
        {R"({"id":1,"type":"x"} trailing)", "parse error"},
        {R"({"id":1,"type":"x"}{})", "parse error"},
        {std::string("{\"id\":1,\0\"type\":\"x\"}", 20), "parse error"},
        {"[1,2]", "not a JSON object"},
        {"\"text\"", "not a JSON object"},
        {"42", "not a JSON object"},
        {"null", "not a JSON object"},
        {R"({"type":"x"})", "key \"id\" is missing"},
        {R"({"id":null,"type":"x"})", "key \"id\" is null"},
        {R"({"id":"7","type":"x"})", "key \"id\" must be a number"},
        {R"({"id":2.5,"type":"x"})", "key \"id\" must be a whole number in the signed 64-bit range"},
        {R"({"id":12})", "key \"type\" is missing"},
        {R"({"id":1,"type":null})", "key \"type\" is null"},
        {R"({"id":1,"type":5})", "key \"type\" must be a string"},
        {R"({"id":1,"type":["classify"]})", "key \"type\" must be a string"},
        {R"({"id":1,"type":"classify","filePath":3})", "key \"filePath\" must be a string or null"},
        {R"({"id":1,"type":"configure","modelPath":{}})", "key \"modelPath\" must be a string or null"},
        {R"({"ID":1,"Type":"x"})", "key \"id\" is missing"},
        {R"({"id":12,"type":null})", "key \"type\" is null"},
        {R"({"id":12,"type":"x","modelPath":false})", "key \"modelPath\" must be a string or null"},
    };
    for (const auto& [line, expectedText] : cases) {
        SCOPED_TRACE(line);
        try {
            decodeRequest(line);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_NE(std::string(error.what()).find(expectedText), std::string::npos) << error.what();
            // nlohmann::json starts its own exception texts with "[json.exception"; that prefix
            // must not reach the reader of the description.
            EXPECT_EQ(std::string(error.what()).find("[json.exception"), std::string::npos);
            // A rejected line may still hold a usable id: {"id":12} fails for its missing type,
            // but the error has to carry the id that extractRequestId finds. For a line that does
            // not parse, both are empty.
            EXPECT_EQ(error.requestId(), extractRequestId(line));
        }
    }
}

TEST(RequestDecoding, NumberOverflowIsMalformedWithAShortDescription) {
    // Ten thousand nines lie far beyond the largest double, about 1.8e308. In the second and third
    // line the number sits under the unknown key "n" beside a good id and type, and it still makes
    // the whole line malformed, whereas 1e300 under the same key is accepted above.
    const std::string digits(10'000, '9');
    for (const std::string& line :
         {R"({"id":)" + digits + R"(,"type":"x"})", R"({"id":1,"type":"x","n":)" + digits + "}",
          std::string(R"({"id":1,"type":"x","n":1e999999999999})")}) {
        try {
            decodeRequest(line);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_NE(std::string(error.what()).find("number overflow"), std::string::npos);
            // The limit fails any description that quotes the 10,000-digit number in full.
            EXPECT_LT(std::strlen(error.what()), 400u);
        }
        // Holds for the lines with "id":1 too: an id counts only if the entire line parses.
        EXPECT_EQ(extractRequestId(line), std::nullopt);
    }
}

// The parser keeps its nesting on the heap: depth alone never overflows the stack.
TEST(RequestDecoding, DeepNestingIsHandledWithoutRecursion) {
    const size_t depth = 1'000'000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    // The nested value stands between "id" and "type", so the decoder has to get through all
    // million levels before it can find the type.
    const std::string closed = R"({"id":9,"a":)" + nested + R"(,"type":"x"})";
    EXPECT_EQ(decodeRequest(closed).id, 9);
    // No "type" here: reading the id alone does not require an otherwise valid request.
    EXPECT_EQ(extractRequestId(R"({"id":9,"a":)" + nested + "}"), 9);
    EXPECT_THROW(decodeRequest(std::string(depth, '[')), DecodingError);
    // Unlike the brackets, this input never gets deep: after the first brace JSON expects a quoted
    // key, so the second brace is already an error.
    EXPECT_THROW(decodeRequest(std::string(depth, '{')), DecodingError);
    // The id has been read long before the input ends, yet it must not be reported, because the
    // arrays and the object are never closed.
    EXPECT_EQ(extractRequestId(R"({"id":9,"a":)" + std::string(depth, '[')), std::nullopt);
}

TEST(ResponseEncoding, WritesOnlyPresentKeysCompactly) {
    // Members left out of the initializer stay unset and produce no key. The vector type is
    // spelled out because a bare {} would leave the optional empty, and an empty list that is
    // present must be written as "warnings":[].
    HelperResponse configured{.id = 3, .ok = true, .warnings = std::vector<std::string>{}};
    EXPECT_EQ(encodeResponse(configured), R"({"id":3,"ok":true,"warnings":[]})");

    HelperResponse failed{.id = -1, .ok = false, .error = "malformed-json", .message = "bad"};
    EXPECT_EQ(encodeResponse(failed), R"({"id":-1,"ok":false,"error":"malformed-json","message":"bad"})");

    // The lowest 64-bit id has no positive counterpart, so code that negates the value before
    // printing its digits would overflow here.
    HelperResponse bare{.id = std::numeric_limits<int64_t>::min(), .ok = false};
    EXPECT_EQ(encodeResponse(bare), R"({"id":-9223372036854775808,"ok":false})");

    HelperResponse classified{.id = 9,
                              .ok = true,
                              .label = "guitar",
                              .confidence = 0.75,
                              .topProbs = std::vector<TopProbability>{{"guitar", 0.75}, {"keys", 0.25}},
                              .durationMs = 12.5,
                              .warnings = std::vector<std::string>{"w1", "w2"}};
    const std::string text = encodeResponse(classified);
    // None of the values holds a blank or a line break, so one found here could only come from
    // formatting between the tokens.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    // Checked after parsing, so this case says nothing about key order; the exact-byte cases at
    // the end of the file fix that.
    const json parsed = json::parse(text);
    EXPECT_EQ(keysOf(parsed),
              (std::set<std::string>{"id", "ok", "label", "confidence", "topProbs", "durationMs", "warnings"}));
    EXPECT_EQ(parsed["topProbs"], json::parse(R"([{"label":"guitar","prob":0.75},{"label":"keys","prob":0.25}])"));
    EXPECT_EQ(parsed["warnings"], json::parse(R"(["w1","w2"])"));
    EXPECT_EQ(parsed["durationMs"].get<double>(), 12.5);

    HelperResponse emptyLists{.id = 1, .ok = true, .topProbs = std::vector<TopProbability>{}};
    EXPECT_EQ(encodeResponse(emptyLists), R"({"id":1,"ok":true,"topProbs":[]})");
}

TEST(ResponseEncoding, EscapesTextAndKeepsUtf8Raw) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b", R"("\/a\/b")"},
        {"quote\" back\\", R"("quote\" back\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x8E\xB8", "\"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x8E\xB8\""},
        {"bad \xFF\xC3 end", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        HelperResponse response{.id = 1, .ok = false, .message = text};
        const std::string encoded = encodeResponse(response);
        EXPECT_EQ(encoded, R"({"id":1,"ok":false,"message":)" + expected + "}");
        // The row with FF is left out because its bytes were replaced while encoding and cannot be
        // read back.
        if (text.find('\xFF') == std::string::npos) {
            EXPECT_EQ(json::parse(encoded)["message"].get<std::string>(), text);
        }
    }
}

TEST(ResponseEncoding, FloatsReadBackToTheSameDouble) {
    // The values cover both zeros, the smallest subnormal (5e-324), both ends of the normal range
    // and numbers that need many digits. The literal 9007199254740993.0 is already rounded to
    // 9007199254740992 by the compiler, and that double is what has to come back.
    const double cases[] = {0.1,
                            1.0,
                            -0.0,
                            0.0,
                            5e-324,
                            1e21,
                            1e-7,
                            123456789.0,
                            9007199254740993.0,
                            1.0 / 3.0,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(),
                            -2.5e-300};
    for (const double value : cases) {
        SCOPED_TRACE(value);
        HelperResponse response{.id = 1, .ok = true, .confidence = value};
        const json parsed = json::parse(encodeResponse(response));
        // A whole value such as 1.0 must keep a fraction or an exponent in the text; written as 1
        // it would be parsed as an integer.
        ASSERT_TRUE(parsed["confidence"].is_number_float()) << parsed.dump();
        const double back = parsed["confidence"].get<double>();
        // Comparing the bytes tells -0.0 from 0.0, which == treats as equal.
        EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << encodeResponse(response);
    }
    HelperResponse one{.id = 1, .ok = true, .confidence = 1.0};
    EXPECT_EQ(encodeResponse(one), R"({"id":1,"ok":true,"confidence":1.0})");
}

TEST(ResponseEncoding, NonFiniteFloatsFail) {
    // JSON has no spelling for these values, so encoding has to throw and not write null or
    // invalid text.
    const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (const double value : bad) {
        EXPECT_THROW(encodeResponse(HelperResponse{.id = 1, .ok = true, .confidence = value}), EncodingError);
        EXPECT_THROW(encodeResponse(HelperResponse{.id = 1, .ok = true, .durationMs = value}), EncodingError);
        // The bad value is in the second entry after a good one, so checking only the first
        // probability would not be enough.
        EXPECT_THROW(encodeResponse(HelperResponse{
                         .id = 1, .ok = true, .topProbs = std::vector<TopProbability>{{"a", 0.5}, {"b", value}}}),
                     EncodingError);
    }
}

}  // namespace
}  // namespace coreml

namespace coreml {
namespace {

// Whole responses against their exact bytes: the host reads these lines as written.
TEST(ResponseEncoding, RecordsBecomeTheseExactBytes) {
    struct Case {
        const char* what;
        HelperResponse response;
        std::string bytes;
    };
    // Expected bytes also fix the key order. Numbers take the shorter of plain and exponent
    // notation: 0.0002 becomes 2e-04 and 100000.0 becomes 1e+05, while 123456789012345.0 stays
    // plain and gets ".0" to remain a float. In the ill-formed message FF gives one U+FFFD, and
    // the cut sequence E2 82 gives one for both bytes, so there are two before ".wav" and one
    // after it.
    const Case cases[] = {
        {"unicode, slash, quotes and controls; numbers in their shortest form",
         {.id = 7,
          .ok = true,
          .label = "Fl\xC3\xBCgel/Piano \xF0\x9F\x8E\xB9",
          .confidence = 0.7123456789012345,
          .topProbs = std::vector<TopProbability>{{"Fl\xC3\xBCgel/Piano \xF0\x9F\x8E\xB9", 0.7123456789012345},
                                                  {"a\"b\\c", 0.0002},
                                                  {"ctl\x01\x1f\x7f\t\n\b\f\r", 1e-05}},
          .durationMs = 100000.0,
          .warnings = std::vector<std::string>{"low/quiet", ""}},
         "{\"id\":7,\"ok\":true,\"label\":\"Fl\xC3\xBCgel\\/Piano \xF0\x9F\x8E\xB9\",\"confidence\":0.7123456789012345,"
         "\"topProbs\":[{\"label\":\"Fl\xC3\xBCgel\\/Piano \xF0\x9F\x8E\xB9\",\"prob\":0.7123456789012345},"
         "{\"label\":\"a\\\"b\\\\c\",\"prob\":2e-04},"
         "{\"label\":\"ctl\\u0001\\u001f\x7f\\t\\n\\b\\f\\r\",\"prob\":1e-05}],"
         "\"durationMs\":1e+05,\"warnings\":[\"low\\/quiet\",\"\"]}"},
        {"empty lists, zeros and integral values",
         {.id = -1,
          .ok = true,
          .label = "",
          .confidence = 0.0,
          .topProbs = std::vector<TopProbability>{},
          .durationMs = -0.0,
          .warnings = std::vector<std::string>{}},
         R"({"id":-1,"ok":true,"label":"","confidence":0.0,"topProbs":[],"durationMs":-0.0,"warnings":[]})"},
        {"a failure with ill-formed bytes",
         {.id = 9223372036854775807,
          .ok = false,
          .error = "file-missing",
          .message = "Audio file not found: /tmp/x\xFF\xE2\x82.wav\xE2\x82"},
         "{\"id\":9223372036854775807,\"ok\":false,\"error\":\"file-missing\","
         "\"message\":\"Audio file not found: \\/tmp\\/x\xEF\xBF\xBD\xEF\xBF\xBD.wav\xEF\xBF\xBD\"}"},
        {"large and tiny numbers",
         {.id = 0, .ok = true, .confidence = 1.0 / 3.0, .durationMs = 123456789012345.0},
         R"({"id":0,"ok":true,"confidence":0.3333333333333333,"durationMs":123456789012345.0})"},
    };
    for (const Case& c : cases) EXPECT_EQ(encodeResponse(c.response), c.bytes) << c.what;
}

}  // namespace
}  // namespace coreml
