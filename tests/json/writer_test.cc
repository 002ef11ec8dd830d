/*
 * Pins the exact text that double_text and to_compact_text write for doubles, strings, integers,
 * objects and nested values. The comparisons take in the whole text, so a change of digits,
 * escaping, member order or spacing fails here.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace teska::json {
namespace {

struct DoubleCase {
    double value;
    const char* text;
};

TEST(WriterTest, DoublesUseShortestDigitsAndTheExponentRule) {
    // 0.00001 and 1e15 are still written in plain digits, with .0 when whole; 1e-6 and 1e16 take
    // an exponent, which carries its sign. Infinities and NaN have no JSON form and become null.
    const DoubleCase cases[] = {
        {0.00001, "0.00001"},
        {0.1, "0.1"},
        {29.97, "29.97"},
        {30.0, "30.0"},
        {1000000000000000.0, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-7"},
        {2.5e300, "2.5e+300"},
        {1e-6, "1e-6"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-1.5, "-1.5"},
        {123456.789, "123456.789"},
        {0.000123, "0.000123"},
        {1.8446744073709552e19, "1.8446744073709552e+19"},
        {29.97002997002997, "29.97002997002997"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(double_text(c.value), c.text) << c.text;
}

TEST(WriterTest, StringEscapes) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {std::string("\b\t\n\f\r", 5), "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"a/b", "\"a/b\""},
        {"镜头 c1 源文件不存在", "\"镜头 c1 源文件不存在\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_compact_text(Value(c.in)), c.out);
}

TEST(WriterTest, NumbersKeepTheirKind) {
    EXPECT_EQ(to_compact_text(Value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
    // Written as a subtraction because 9223372036854775808, before the minus applies, does not fit
    // in a signed 64-bit integer.
    EXPECT_EQ(to_compact_text(Value(std::int64_t{-9223372036854775807 - 1})),
              "-9223372036854775808");
    EXPECT_EQ(to_compact_text(Value(0)), "0");
    EXPECT_EQ(to_compact_text(Value(24.0)), "24.0");
    EXPECT_TRUE(Value(5).is_unsigned());
    EXPECT_TRUE(Value(-5).is_negative_integer());
    EXPECT_FALSE(Value(-1.5).is_negative_integer());
}

TEST(WriterTest, ObjectsAreSortedBytewiseAndInsertReplaces) {
    Object o;
    o.insert("type", Value("x"));
    o.insert("b", Value(true));
    o.insert("ab", Value(nullptr));
    o.insert("a", Value(1));
    o.insert("é", Value(2));  // 0xC3 sorts after every ASCII byte
    o.insert("Z", Value(3));
    o.insert("b", Value(false));
    // Seven inserts, one of them for a key already there, make six members.
    EXPECT_EQ(o.size(), 6u);
    EXPECT_EQ(to_compact_text(Value(o)),
              "{\"Z\":3,\"a\":1,\"ab\":null,\"b\":false,\"type\":\"x\",\"é\":2}");
}

// The members arrive unsorted, with k as 1, 3 and 4 in turn; the result is sorted and keeps the 4.
TEST(WriterTest, FromMembersKeepsTheLastOfRepeatedKeys) {
    std::vector<Member> members;
    members.emplace_back("k", Value(1));
    members.emplace_back("a", Value(2));
    members.emplace_back("k", Value(3));
    members.emplace_back("k", Value(4));
    EXPECT_EQ(to_compact_text(Value(Object::from_members(std::move(members)))),
              "{\"a\":2,\"k\":4}");
}

TEST(WriterTest, NestedValuesHaveNoWhiteSpace) {
    Object inner;
    inner.insert("y", Value(Array{Value(1), Value(-2), Value(0.5), Value("s")}));
    Array top{Value(Object{}), Value(Array{}), Value(std::move(inner)), Value(nullptr)};
    EXPECT_EQ(to_compact_text(Value(std::move(top))), "[{},[],{\"y\":[1,-2,0.5,\"s\"]},null]");
}

}  // namespace
}  // namespace teska::json
