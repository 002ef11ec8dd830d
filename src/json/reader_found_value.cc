/*
 * Words a JSON value for an error message. Strings are walked one code point at a time and escaped
 * so that the message stays readable on one line; numbers and booleans show their value, while
 * arrays and objects are named by kind alone.
 */
#include "json/reader_found_value.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "json/reader_scanner.h"
#include "json/writer.h"
#include "platform/utf8.h"

namespace teska::json {

namespace {

// Both ends belong to the range.
struct CodeRange {
    std::uint32_t first;
    std::uint32_t last;
};

// Characters a message shows as \u{...} because they would be invisible or
// misleading in it: controls, white space other than the space, format
// characters, private use, noncharacters and combining marks. Sorted.
constexpr CodeRange HIDDEN[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},    {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x20D0, 0x20FF},    {0x3000, 0x3000}, {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool is_hidden(std::uint32_t cp) {
    if ((cp & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE and U+xxFFFF in every plane
    // Finds the first range that starts after cp, so only the one before it can contain cp. This
    // relies on the table being sorted and free of overlaps. For U+0301 the search stops at
    // 0x0600, and the range before it, 0x0300 to 0x036F, holds the character.
    auto it = std::upper_bound(std::begin(HIDDEN), std::end(HIDDEN), cp,
                               [](std::uint32_t c, const CodeRange& r) { return c < r.first; });
    return it != std::begin(HIDDEN) && cp <= std::prev(it)->last;
}

void append_hidden(std::string& out, std::uint32_t cp) {
    constexpr char HEX[] = "0123456789abcdef";
    out.append("\\u{");
    int shift = 20;
    while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out.push_back(HEX[(cp >> shift) & 0xF]);
    out.push_back('}');
}

std::string found_string(std::string_view decoded) {
    std::string out = "string \"";
    out.reserve(out.size() + decoded.size() + 1);
    std::size_t i = 0;
    while (i < decoded.size()) {
        // This call moves i past what it read; the loop has no other step.
        const auto cp = static_cast<std::uint32_t>(platform::next_code_point_lossy(decoded, i));
        // The short escapes have to be matched before is_hidden(), because tab, line feed,
        // carriage return and NUL also lie in its first range.
        switch (cp) {
            case '\\':
                out.append("\\\\");
                break;
            case '"':
                out.append("\\\"");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\0':
                out.append("\\0");
                break;
            default:
                if (is_hidden(cp)) {
                    append_hidden(out, cp);
                } else {
                    append_utf8(out, cp);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

// Integers are held as two kinds, unsigned and negative, so each needs its own test. Null is what
// remains when no other kind matches.
std::string found_value(const Value& value) {
    if (value.is_string()) return found_string(value.as_string());
    if (value.is_unsigned()) return "integer `" + std::to_string(value.as_unsigned()) + "`";
    if (value.is_negative_integer())
        return "integer `" + std::to_string(value.as_negative_integer()) + "`";
    if (value.is_double()) return "floating point `" + double_text(value.as_double()) + "`";
    if (value.is_bool()) return value.as_bool() ? "boolean `true`" : "boolean `false`";
    if (value.is_array()) return "sequence";
    if (value.is_object()) return "map";
    return "null";
}

}  // namespace teska::json
