#include "json/reader_found_value.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "json/writer.h"

namespace teska::json {

namespace {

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
    auto it = std::upper_bound(std::begin(HIDDEN), std::end(HIDDEN), cp,
                               [](std::uint32_t c, const CodeRange& r) { return c < r.first; });
    return it != std::begin(HIDDEN) && cp <= std::prev(it)->last;
}

// Decodes one character at `i`, advancing it. The reader's input is valid
// UTF-8, but a malformed byte must not derail a message: it reads as U+FFFD.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t cp;
    std::uint32_t min;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07u, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (s.size() - i < length) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return cp;
}

void append_hidden(std::string& out, std::uint32_t cp) {
    constexpr char HEX[] = "0123456789abcdef";
    out.append("\\u{");
    int shift = 20;
    while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out.push_back(HEX[(cp >> shift) & 0xF]);
    out.push_back('}');
}

}  // namespace

std::string found_string(std::string_view decoded) {
    std::string out = "string \"";
    out.reserve(out.size() + decoded.size() + 1);
    std::size_t i = 0;
    while (i < decoded.size()) {
        std::uint32_t cp = next_code_point(decoded, i);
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

std::string found_number(const Number& number) {
    switch (number.kind) {
        case Number::Kind::UNSIGNED:
            return "integer `" + std::to_string(number.unsigned_value) + "`";
        case Number::Kind::NEGATIVE:
            return "integer `" + std::to_string(number.negative_value) + "`";
        case Number::Kind::DOUBLE:
            break;
    }
    return "floating point `" + double_text(number.double_value) + "`";
}

std::string_view found_literal(Literal literal) {
    switch (literal) {
        case Literal::TRUE_WORD:
            return "boolean `true`";
        case Literal::FALSE_WORD:
            return "boolean `false`";
        case Literal::NULL_WORD:
            break;
    }
    return "null";
}

}  // namespace teska::json
