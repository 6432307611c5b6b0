/*
 * Checks JsonValue: what parse accepts and refuses, equality by JSON meaning, compact
 * serialisation that parses back to an equal value, number conversion, and accessors that give
 * empty results when asked for the wrong type.
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvo2 {
namespace {

// A failed parse is recorded without stopping the test and yields a default JsonValue, so the
// remaining rows still run.
JsonValue parsed(const std::string& text)
{
    auto value = JsonValue::parse(text);
    EXPECT_TRUE(value) << "not parsed: " << text;
    return value.value_or(JsonValue());
}

TEST(JsonValue, EqualityIsByJsonValue)
{
    struct Case {
        std::string a, b;
        bool equal;
    };
    // Numbers compare by value however they are spelled, strings by their decoded text, and
    // objects ignore member order while arrays do not. A value never equals one of another type.
    // 9007199254740993 is 2^53 + 1, which as a double rounds to 2^53, the second value; the
    // expected false shows that integers are compared exactly.
    const std::vector<Case> cases = {
        { R"("1")", "1", false }, // a string of digits is not the number
        { "1", "1.0", true },
        { "100", "1e2", true },
        { "-0", "0", true },
        { "1", "2", false },
        { "9007199254740993", "9007199254740992.0", false }, // not equal after rounding to double
        { "9223372036854775807", "9223372036854775807", true },
        { "true", "1", false },
        { "true", "true", true },
        { "false", "null", false },
        { "null", "null", true },
        { R"("a")", R"("a")", true },
        { R"("a")", R"("A")", false },
        { R"("\u00e9")", "\"\xc3\xa9\"", true }, // escapes compare by the text they stand for
        { R"({"a":1,"b":[2,"x"]})", R"({"b":[2,"x"],"a":1.0})", true }, // member order is not significant
        { R"({"a":1})", R"({"a":1,"b":2})", false },
        { R"({"a":1})", R"({"b":1})", false },
        { "[1,2]", "[2,1]", false }, // element order is
        { "[1,2]", "[1,2,3]", false },
        { "[]", "{}", false },
        { R"({"a":{"b":[null]}})", R"({"a":{"b":[null]}})", true },
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        JsonValue a = parsed(cases[i].a), b = parsed(cases[i].b);
        EXPECT_EQ(a == b, cases[i].equal) << "row " << i << ": " << cases[i].a << " vs " << cases[i].b;
        // Each pair is checked both ways so that equality is shown to be symmetric.
        EXPECT_EQ(b == a, cases[i].equal) << "row " << i << " (swapped)";
    }
}

TEST(JsonValue, RefusesWhatIsNotJson)
{
    // Refused: empty or blank input, trailing commas, leading zeros, a bare or trailing point,
    // single quotes, unquoted keys, text after the value, an unknown escape, a raw newline in a
    // string, a byte that cannot start UTF-8, an unterminated string, NaN, and an exponent too
    // large for a double.
    const std::vector<std::string> bad = {
        "",
        " ",
        "{",
        "}",
        "[1,]",
        "{\"a\":1,}",
        "tru",
        "nul",
        "01",
        "1.",
        ".5",
        "'a'",
        "{a:1}",
        "{\"a\" 1}",
        "[1 2]",
        "{\"a\":1} x",
        "{} {}",
        "\"\\q\"",
        "\"a\nb\"",
        "\"\xff\"",
        "\"abc",
        "NaN",
        "1e99999",
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(JsonValue::parse(text)) << '"' << text << '"';
}

TEST(JsonValue, SerialisesCompactlyAndRoundTrips)
{
    struct Case {
        std::string input;
        std::string compact;
    };
    const std::vector<Case> cases = {
        { " { \"b\" : [ 1 , 2.5 , \"x\" ] , \"a\" : null } ", R"({"a":null,"b":[1,2.5,"x"]})" },
        { "[true,false,null,{}]", "[true,false,null,{}]" },
        { "-12", "-12" },
        { "-9223372036854775808", "-9223372036854775808" },
        { "0.1", "0.1" },
        { "1e300", "1e+300" },
        { R"("quote \" backslash \\ slash \/ nl \n tab \t cr \r bs \b ff \f")",
            R"("quote \" backslash \\ slash / nl \n tab \t cr \r bs \b ff \f")" },
        { R"("\u0001\u001f\u0020")", R"("\u0001\u001f ")" },
        { R"("Güncellemeler kontrol ediliyor…")", R"("Güncellemeler kontrol ediliyor…")" },
        { R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\"" },
    };
    for (const Case& c : cases) {
        JsonValue value = parsed(c.input);
        EXPECT_EQ(value.serialize(), c.compact) << c.input;
        auto again = JsonValue::parse(value.serialize());
        ASSERT_TRUE(again) << c.input;
        EXPECT_TRUE(*again == value) << c.input;
    }
}

TEST(JsonValue, BuiltValuesSerialise)
{
    JsonValue value = JsonValue::object({
        { "s", JsonValue::string(std::string("a\0b", 3)) },
        { "n", JsonValue::number(std::numeric_limits<double>::infinity()) },
        { "i", JsonValue::integer(42) },
        { "list", JsonValue::array({ JsonValue::boolean(true), JsonValue() }) },
    });
    // Built values follow the same rules: keys are sorted, a NUL inside a string is escaped, and
    // infinity is written as null because JSON has no such number.
    EXPECT_EQ(value.serialize(), R"({"i":42,"list":[true,null],"n":null,"s":"a\u0000b"})");
}

TEST(JsonValue, NumbersAsIntegers)
{
    struct Case {
        std::string text;
        int64_t asInt;
        double asDouble;
    };
    // asInt64 truncates toward zero, so 12.9 gives 12 and -12.9 gives -12, and it saturates at the
    // int64 limits for anything beyond them.
    const std::vector<Case> cases = {
        { "12", 12, 12 },
        { "12.9", 12, 12.9 },
        { "-12.9", -12, -12.9 },
        { "1e300", std::numeric_limits<int64_t>::max(), 1e300 },
        { "-1e300", std::numeric_limits<int64_t>::min(), -1e300 },
        { "18446744073709551615", std::numeric_limits<int64_t>::max(), 18446744073709551615.0 },
        { "9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807.0 },
    };
    for (const Case& c : cases) {
        JsonValue value = parsed(c.text);
        ASSERT_TRUE(value.isNumber()) << c.text;
        EXPECT_EQ(value.asInt64(), c.asInt) << c.text;
        EXPECT_DOUBLE_EQ(value.asDouble(), c.asDouble) << c.text;
    }
}

TEST(JsonValue, AccessorsOfTheWrongTypeAreEmpty)
{
    JsonValue object = parsed(R"({"a":{"b":"c"},"a2":1})");
    ASSERT_NE(object.find("a"), nullptr);
    ASSERT_NE(object.find("a")->find("b"), nullptr);
    EXPECT_EQ(object.find("a")->find("b")->asString(), "c");
    EXPECT_EQ(object.find("b"), nullptr);
    // find on a non-object returns null, and asString and asArray give empty results for a number.
    EXPECT_EQ(object.find("a2")->find("x"), nullptr) << "find on a number";
    EXPECT_EQ(object.find("a2")->asString(), "");
    EXPECT_TRUE(object.find("a2")->asArray().empty());
    EXPECT_TRUE(parsed("[1]").asObject().empty());
    EXPECT_EQ(parsed(R"({"k":1,"k":2})").find("k")->asInt64(), 2) << "a repeated key keeps its last value";
}

} // namespace
} // namespace tarvo2
