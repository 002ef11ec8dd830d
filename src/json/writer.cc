/*
 * Turns a JSON value into text without white space, appended to a string the caller owns. Writing
 * starts with a dispatch on the stored kind, and arrays and objects call back into it for their
 * contents, so nesting depth costs call stack. Doubles are first reduced to their shortest digits
 * and a decimal exponent, from which either plain or exponent notation is built.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace teska::json {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

template <typename Integer>
void append_integer(std::string& out, Integer value) {
    // Large enough for any 64-bit integer, at most 20 characters with the sign, so the conversion
    // result needs no error check.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_array(std::string& out, const Array& array) {
    out.push_back('[');
    bool first = true;
    for (const Value& element : array) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, element);
    }
    out.push_back(']');
}

void append_object(std::string& out, const Object& object) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : object) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_compact(out, value);
    }
    out.push_back('}');
}

}  // namespace

// Copies unescaped stretches in one piece: plain_from marks where the pending stretch begins, and
// each escape flushes it and restarts after the escaped byte. Bytes from 0x80 up pass through
// unchanged, with no check that they form valid UTF-8.
void append_string(std::string& out, std::string_view utf8) {
    out.push_back('"');
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Unsigned, because where char is signed a byte from 0x80 up would be negative and count
        // as a control character.
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(utf8.data() + plain_from, i - plain_from);
        plain_from = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                out.append("\\u00");
                out.push_back(HEX_DIGITS[c >> 4]);
                out.push_back(HEX_DIGITS[c & 0xF]);
        }
    }
    out.append(utf8.data() + plain_from, utf8.size() - plain_from);
    out.push_back('"');
}

ShortestDigits shortest_digits(double magnitude) {
    char buffer[40];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::size_t e_pos = sci.find('e');
    ShortestDigits shortest;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') shortest.digits.push_back(c);
    }
    // from_chars accepts a minus but not a plus, so a plus is stepped over.
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    shortest.exponent);
    return shortest;
}

std::string positional_digits(const ShortestDigits& shortest) {
    const std::string& digits = shortest.digits;
    // Exponent -3 with digits 12 puts two zeros after the point: 0.0012.
    if (shortest.exponent < 0) {
        return "0." + std::string(static_cast<std::size_t>(-shortest.exponent - 1), '0') + digits;
    }
    // The count of digits before the point. Exponent 3 gives four, so 12345 becomes 1234.5 and 12
    // is padded to 1200.
    auto whole = static_cast<std::size_t>(shortest.exponent) + 1;
    if (digits.size() <= whole) return digits + std::string(whole - digits.size(), '0');
    return digits.substr(0, whole) + "." + digits.substr(whole);
}

void append_double(std::string& out, double d) {
    // JSON has no notation for infinity or NaN, so these read back as null, not as numbers.
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    // Negative zero is not less than zero, so the sign test further down would lose its minus.
    if (d == 0.0) {
        out.append(std::signbit(d) ? "-0.0" : "0.0");
        return;
    }
    if (d < 0) out.push_back('-');
    ShortestDigits shortest = shortest_digits(std::fabs(d));
    if (shortest.exponent >= -5 && shortest.exponent <= 15) {
        std::string plain = positional_digits(shortest);
        out.append(plain);
        // The fraction keeps a whole double distinct from an integer in the text: 5 is written as
        // 5.0.
        if (plain.find('.') == std::string::npos) out.append(".0");
        return;
    }
    const std::string& digits = shortest.digits;
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1, std::string::npos);
    }
    // The exponent always has a sign and no padding: digits 15 with exponent 20 give 1.5e+20, and
    // 1e-7 stays 1e-7.
    out.push_back('e');
    out.push_back(shortest.exponent < 0 ? '-' : '+');
    append_integer(out, std::abs(shortest.exponent));
}

std::string double_text(double d) {
    std::string out;
    append_double(out, d);
    return out;
}

void append_compact(std::string& out, const Value& value) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out.append("null");
            } else if constexpr (std::is_same_v<T, bool>) {
                out.append(v ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::uint64_t> ||
                                 std::is_same_v<T, std::int64_t>) {
                append_integer(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                append_double(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                append_string(out, v);
            } else if constexpr (std::is_same_v<T, Array>) {
                append_array(out, v);
            } else {
                append_object(out, v);
            }
        },
        value.storage());
}

std::string to_compact_text(const Value& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

}  // namespace teska::json
