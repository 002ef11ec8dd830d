/*
 * Pins what parse_document gives for a text, down to the wording, line and column of an error and
 * the kind and bits of a value. The tests are mostly tables of input and expected text: error_text
 * reduces a result to its error or the word accepted, and read_shape passes an accepted value to
 * shape, which writes it out recursively. One test covers the nesting limit, and another calls
 * error_at directly to pin how a byte offset becomes a line and a column.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

namespace teska::json {
namespace {

// expected holds an error text or a shape, depending on which helper the test calls. It is a
// std::string because one row carries a zero byte in it.
struct Case {
    std::string text;
    std::string expected;
};

std::string error_text(std::string_view text) {
    auto result = parse_document(text);
    if (auto* error = std::get_if<ReadError>(&result)) return error->text();
    return "accepted";
}

// A value's kind and exact contents, doubles bit for bit, so that -0.0 and
// 0.0 differ and an integer read as a double shows.
std::string shape(const Value& v) {
    // Used by the three number kinds only. The longest text, a double such as
    // -0x1.fffffffffffffp+1023 after its prefix, takes 31 characters.
    char buffer[64];
    if (v.is_unsigned()) {
        std::snprintf(buffer, sizeof buffer, "u64 %" PRIu64, v.as_unsigned());
    } else if (v.is_negative_integer()) {
        std::snprintf(buffer, sizeof buffer, "i64 %" PRId64, v.as_negative_integer());
    } else if (v.is_double()) {
        // %a writes the double in hexadecimal with nothing rounded: 1.5 gives 0x1.8p+0, and
        // negative zero keeps its sign. The C library chooses the exact spelling, so the tables
        // below depend on it.
        std::snprintf(buffer, sizeof buffer, "double %a", v.as_double());
    } else if (v.is_string()) {
        return "string " + v.as_string();
    } else if (v.is_bool()) {
        return v.as_bool() ? "true" : "false";
    } else if (v.is_null()) {
        return "null";
    } else if (v.is_array()) {
        std::string out = "[";
        // A semicolon follows each element, the last one too: [true,null] gives [true;null;]. The
        // call recurses once per level, which the reader's nesting budget bounds.
        for (const Value& e : v.as_array()) out += shape(e) + ";";
        return out + "]";
    } else {
        std::string out = "{";
        for (const auto& [k, e] : v.as_object()) out += k + "=" + shape(e) + ";";
        return out + "}";
    }
    return buffer;
}

std::string read_shape(std::string_view text) {
    auto result = parse_document(text);
    if (auto* error = std::get_if<ReadError>(&result)) return "error: " + error->text();
    return shape(std::get<Value>(result));
}

TEST(ReaderTest, SyntaxErrorsSitOnTheOffendingByteOrTheEnd) {
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\f[]", "expected value at line 1 column 1"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}{}", "trailing characters at line 1 column 3"},
        // Arrays.
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1, ]", "trailing comma at line 1 column 5"},
        {"[,1]", "expected value at line 1 column 2"},
        {"]", "expected value at line 1 column 1"},
        // Objects.
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" ", "EOF while parsing an object at line 1 column 5"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{,", "key must be a string at line 1 column 2"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
        // Literals.
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"fals", "EOF while parsing a value at line 1 column 4"},
        {"fAlse", "expected ident at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"[nil]", "expected ident at line 1 column 3"},
        {"True", "expected value at line 1 column 1"},
        // Numbers.
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"[-]", "invalid number at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1e+x", "invalid number at line 1 column 4"},
        {".5", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"1e999", "number out of range at line 1 column 5"},
        {"[0, -1.5e400]", "number out of range at line 1 column 12"},
        {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
        {"1e99999999999999999999999", "number out of range at line 1 column 25"},
        // Strings.
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
         "column 0"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\U0041\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\uG234\"", "invalid escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800\\u00G0\"", "invalid escape at line 1 column 13"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
        {"\"\\uD800\\u00", "EOF while parsing a string at line 1 column 11"},
        // Columns count bytes from the line start; CR is an ordinary byte.
        {"[\"中\" 1]", "expected `,` or `]` at line 1 column 8"},
        {"[\"中\",\n\"文\" 1]", "expected `,` or `]` at line 2 column 7"},
        {"[1,\r\n\r2 x]", "expected `,` or `]` at line 2 column 4"},
        {"[\n\n", "EOF while parsing a list at line 3 column 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text(c.text), c.expected) << c.text;
}

// The limit is 127 open brackets, arrays and objects alike. The bracket that goes over it is the
// one reported: with one-byte openings that is column 128.
TEST(ReaderTest, NestingBudgetCountsTheOutermostBracket) {
    auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += open;
        text += "1";
        for (std::size_t i = 0; i < levels; ++i) text += close;
        return text;
    };
    EXPECT_EQ(error_text(nested(127, "[", "]")), "accepted");
    EXPECT_EQ(error_text(nested(128, "[", "]")), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(error_text(nested(127, "{\"a\":", "}")), "accepted");
    // The 128th opening brace is byte 5 * 127 + 1.
    EXPECT_EQ(error_text(nested(128, "{\"a\":", "}")),
              "recursion limit exceeded at line 1 column 636");
    // Depth is checked before the text runs out.
    EXPECT_EQ(error_text(std::string(100000, '[')),
              "recursion limit exceeded at line 1 column 128");
}

// Integers from 0 to 2^64 - 1 are u64 and negative ones down to -2^63 are i64; one step past
// either end the number becomes a double instead of an error. -0 is a double too, because no
// integer kind can hold its sign.
TEST(ReaderTest, NumbersKeepTheirKind) {
    // 1E2 is 100 = 1.5625 * 64, hence 0x1.9p+6. Numbers too small for a double become zero with
    // the sign kept, while those too large are refused in the error table above.
    const std::vector<Case> cases = {
        {"0", "u64 0"},
        {"18446744073709551615", "u64 18446744073709551615"},
        {"18446744073709551616", "double 0x1p+64"},
        {"-1", "i64 -1"},
        {"-9223372036854775808", "i64 -9223372036854775808"},
        {"-9223372036854775809", "double -0x1p+63"},
        {"-0", "double -0x0p+0"},
        {"-0.0", "double -0x0p+0"},
        {"1.5", "double 0x1.8p+0"},
        {"1E2", "double 0x1.9p+6"},
        {"1e+2", "double 0x1.9p+6"},
        {"0.1", "double 0x1.999999999999ap-4"},
        {"1.7976931348623157e308", "double 0x1.fffffffffffffp+1023"},
        {"4e-324", "double 0x0.0000000000001p-1022"},
        {"1e-400", "double 0x0p+0"},
        {"-1e-400", "double -0x0p+0"},
        {"0." + std::string(400, '0') + "1", "double 0x0p+0"},
        {"0e99999", "double 0x0p+0"},
        {"123456789012345678901234567890", "double 0x1.8ee90ff6c373ep+96"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_shape(c.text), c.expected) << c.text;
}

TEST(ReaderTest, StringsAreDecoded) {
    const std::vector<Case> cases = {
        {R"("plain")", "string plain"},
        {R"("\"\\\/\b\f\n\r\t")", "string \"\\/\b\f\n\r\t"},
        {R"("\u00e9\u4E2D")", "string \xC3\xA9\xE4\xB8\xAD"},
        {R"("\uD834\uDD1E")", "string \xF0\x9D\x84\x9E"},
        {R"("\uDBFF\uDFFF")", "string \xF4\x8F\xBF\xBF"},
        {R"("a\u0000b")", std::string("string a\0b", 10)},
        {"\"中文 \x7F\"", "string 中文 \x7F"},
        {"\"" + std::string(100, 'x') + "\\n" + std::string(100, 'y') + "\"",
         "string " + std::string(100, 'x') + "\n" + std::string(100, 'y')},
    };
    for (const Case& c : cases) EXPECT_EQ(read_shape(c.text), c.expected) << c.text;
}

TEST(ReaderTest, DocumentsOfEveryShape) {
    const std::vector<Case> cases = {
        {" \t\r\n[ true , false,null ] \n", "[true;false;null;]"},
        {"{\"b\":1,\"a\":[],\"c\":{}}", "{a=[];b=u64 1;c={};}"},
        // The later of two equal keys wins.
        {"{\"k\":1,\"k\":\"two\"}", "{k=string two;}"},
        {"{\"\\u006b\":1,\"k\":2}", "{k=u64 2;}"},
        {"\"top\"", "string top"},
        {"[[[]],{\"\":-2}]", "[[[];];{=i64 -2;};]"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_shape(c.text), c.expected) << c.text;
}

TEST(ReaderTest, ErrorPositionsFromByteOffsets) {
    struct PositionCase {
        std::string text;
        std::size_t offset;
        std::uint64_t line;
        std::uint64_t column;
    };
    const std::vector<PositionCase> cases = {
        {"", 0, 1, 0},       {"abc", 0, 1, 0},    {"abc", 3, 1, 3},  {"ab\ncd", 2, 1, 2},
        {"ab\ncd", 3, 2, 0}, {"ab\ncd", 4, 2, 1}, {"\n\n", 2, 3, 0}, {"a\r\nb", 2, 1, 2},
        {"中x", 3, 1, 3},    {"abc", 99, 1, 3},
    };
    for (const PositionCase& c : cases) {
        ReadError error = error_at(c.text, c.offset, "why");
        EXPECT_EQ(error, (ReadError{"why", c.line, c.column})) << c.text << " @" << c.offset;
    }
    EXPECT_EQ((ReadError{"trailing comma", 12, 0}).text(), "trailing comma at line 12 column 0");
}

}  // namespace
}  // namespace teska::json
