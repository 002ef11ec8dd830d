#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace teska::platform {

namespace {

constexpr char REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

unsigned char byte_at(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

// The well-formed sequences, by lead byte: how many continuation bytes follow
// and the range allowed for the first of them (the later ones are 80..BF).
// The narrowed first ranges exclude overlong forms, surrogates and values
// above U+10FFFF. `continuations` 0 with a non-ASCII byte marks a byte that
// can never start a sequence.
struct LeadRule {
    int continuations;
    unsigned char first_low;
    unsigned char first_high;
};

LeadRule lead_rule(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
    if (lead == 0xE0) return {2, 0xA0, 0xBF};
    if (lead == 0xED) return {2, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
    if (lead == 0xF0) return {3, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
    if (lead == 0xF4) return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

// Length of the well-formed sequence starting at `i` (a non-ASCII byte), or,
// negated, the length of the maximal subpart found there instead: the
// longest prefix of a well-formed sequence, at least the one byte.
int sequence_at(std::string_view bytes, std::size_t i) {
    const LeadRule rule = lead_rule(byte_at(bytes, i));
    if (rule.continuations == 0) return -1;
    for (int k = 1; k <= rule.continuations; ++k) {
        if (i + k >= bytes.size()) return -k;
        const unsigned char next = byte_at(bytes, i + k);
        const unsigned char low = k == 1 ? rule.first_low : 0x80;
        const unsigned char high = k == 1 ? rule.first_high : 0xBF;
        if (next < low || next > high) return -k;
    }
    return rule.continuations + 1;
}

// Skips the ASCII bytes from `i`, eight at a time where possible.
std::size_t skip_ascii(std::string_view bytes, std::size_t i) {
    while (i + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if ((word & HIGH_BITS) != 0) break;
        i += 8;
    }
    while (i < bytes.size() && byte_at(bytes, i) < 0x80) ++i;
    return i;
}

// The code point of the well-formed sequence of `length` bytes at `i`.
char32_t code_point_at(std::string_view bytes, std::size_t i, int length) {
    const unsigned char lead = byte_at(bytes, i);
    if (length == 1) return lead;
    char32_t value = lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) value = (value << 6) | (byte_at(bytes, i + k) & 0x3F);
    return value;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    for (;;) {
        i = skip_ascii(bytes, i);
        if (i == bytes.size()) return true;
        const int length = sequence_at(bytes, i);
        if (length < 0) return false;
        i += static_cast<std::size_t>(length);
    }
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t copied = 0;  // bytes before this are in `text`
    std::size_t i = 0;
    for (;;) {
        i = skip_ascii(bytes, i);
        if (i == bytes.size()) break;
        const int length = sequence_at(bytes, i);
        if (length > 0) {
            i += static_cast<std::size_t>(length);
            continue;
        }
        text.append(bytes.substr(copied, i - copied));
        text.append(REPLACEMENT_CHARACTER);
        i += static_cast<std::size_t>(-length);
        copied = i;
    }
    text.append(bytes.substr(copied));
    return text;
}

char32_t next_code_point_lossy(std::string_view bytes, std::size_t& i) {
    const unsigned char lead = byte_at(bytes, i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    const int length = sequence_at(bytes, i);
    if (length < 0) {
        i += static_cast<std::size_t>(-length);
        return 0xFFFD;
    }
    const char32_t code_point = code_point_at(bytes, i, length);
    i += static_cast<std::size_t>(length);
    return code_point;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const int length = byte_at(text, begin) < 0x80 ? 1 : sequence_at(text, begin);
        if (length < 0 || !is_white_space(code_point_at(text, begin, length))) break;
        begin += static_cast<std::size_t>(length);
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Back up to the lead byte of the last sequence (at most three
        // continuation bytes), then check that it really spans to `end`.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (byte_at(text, start) & 0xC0) == 0x80) --start;
        const int length = byte_at(text, start) < 0x80 ? 1 : sequence_at(text, start);
        if (length < 0 || start + static_cast<std::size_t>(length) != end) break;
        if (!is_white_space(code_point_at(text, start, length))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace teska::platform
