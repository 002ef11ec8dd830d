/*
 * Scans JSON text by hand, moving p_ forward over it. read_value() builds a Value by recursion
 * through read_array() and read_object(), while skip_value() checks the same structure without
 * building anything. Both share scan_string() and scan_number(), where a null result pointer means
 * check only. Strings with escapes are decoded into scratch_, which the next such string
 * overwrites, so a token must be copied before reading on. A failing method returns false, and the
 * first failure recorded is the one error() reports.
 */
#include "json/reader_scanner.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

namespace teska::json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first byte that ends a run of plain string content: a quote, a
// backslash or a control character. Eight bytes are tested at a time; in each
// of the three masks the lowest flagged byte is always a true match (a false
// flag can only follow a true one), so the lowest bit of their union is exact.
const char* find_string_special(const char* p, const char* end) {
    // The index calculation below needs the first byte of the text to be the lowest byte of the
    // word, which holds only on little-endian machines. Others use the byte loop at the end for
    // the whole text.
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ONES = 0x0101010101010101u;
        constexpr std::uint64_t HIGH = 0x8080808080808080u;
        while (end - p >= 8) {
            std::uint64_t x;
            // Copying the bytes avoids an unaligned or wrongly typed read through p.
            std::memcpy(&x, p, sizeof x);
            // The XOR turns each matching byte into zero, and subtracting one from a zero byte
            // sets its high bit. The third mask subtracts 0x20 instead, which flags bytes below
            // it. The ~x term keeps bytes from 0x80 up, as in UTF-8 sequences, from being flagged
            // as control characters.
            std::uint64_t quote = x ^ (ONES * '"');
            std::uint64_t backslash = x ^ (ONES * '\\');
            std::uint64_t hits = ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) |
                                 ((x - ONES * 0x20) & ~x);
            hits &= HIGH;
            // Each flag is the top bit of its byte, so the bit index divided by eight is the byte
            // index: bit 23 gives 2, the third byte.
            if (hits != 0) return p + (std::countr_zero(hits) >> 3);
            p += 8;
        }
    }
    // Handles the last bytes, fewer than eight, that do not fill a word.
    for (; p != end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
    }
    return end;
}

// Whether a number that the double conversion found out of range is too
// large (rather than too small, which reads as zero): the decimal exponent of
// its first significant digit decides. The text is already known to follow
// the number grammar and to have a significant digit.
bool exceeds_double_range(const char* p, const char* end) {
    // The exponent is counted as if the number were written 0.ddd times a power of ten: 123 gives
    // 3 and 0.00123 gives -2. For 1e400 the sum is 1 + 400, so it is too large; for 0.001e-400 it
    // is -2 - 400, so it reads as zero.
    if (*p == '-') ++p;
    std::int64_t exponent = 0;
    const char* digits = p;
    while (p != end && is_digit(*p)) ++p;
    if (!(p - digits == 1 && *digits == '0')) {
        exponent = p - digits;
    } else if (p != end && *p == '.') {
        ++p;
        while (p != end && *p == '0') {
            --exponent;
            ++p;
        }
    }
    while (p != end && *p != 'e' && *p != 'E') ++p;
    // Without a written exponent only the digits count, as with an integer of 400 digits.
    if (p == end) return exponent > 0;
    ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // Far beyond any double, yet far from overflowing the sum below.
    constexpr std::int64_t CLAMP = std::int64_t{1} << 40;
    std::int64_t written = 0;
    for (; p != end; ++p) {
        if (written < CLAMP) written = written * 10 + (*p - '0');
    }
    return exponent + (negative ? -written : written) > 0;
}

}  // namespace

// Writes one to four bytes according to the size of cp; U+00E9 becomes C3 A9. The value is not
// checked, so callers must not pass a surrogate or anything above 0x10FFFF. read_escape() keeps to
// this by joining surrogate pairs first.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Only the field that matches number.kind is read, as scan_number() sets just that one.
Value to_value(const Number& number) {
    switch (number.kind) {
        case Number::Kind::UNSIGNED:
            return Value(number.unsigned_value);
        case Number::Kind::NEGATIVE:
            return Value(number.negative_value);
        case Number::Kind::DOUBLE:
            break;
    }
    return Value(number.double_value);
}

std::string_view syntax_reason(Syntax syntax) {
    switch (syntax) {
        case Syntax::EOF_VALUE:
            return "EOF while parsing a value";
        case Syntax::EOF_LIST:
            return "EOF while parsing a list";
        case Syntax::EOF_OBJECT:
            return "EOF while parsing an object";
        case Syntax::EOF_STRING:
            return "EOF while parsing a string";
        case Syntax::EXPECTED_VALUE:
            return "expected value";
        case Syntax::EXPECTED_IDENT:
            return "expected ident";
        case Syntax::EXPECTED_COLON:
            return "expected `:`";
        case Syntax::EXPECTED_LIST_COMMA_OR_END:
            return "expected `,` or `]`";
        case Syntax::EXPECTED_OBJECT_COMMA_OR_END:
            return "expected `,` or `}`";
        case Syntax::KEY_MUST_BE_A_STRING:
            return "key must be a string";
        case Syntax::TRAILING_COMMA:
            return "trailing comma";
        case Syntax::TRAILING_CHARACTERS:
            return "trailing characters";
        case Syntax::INVALID_ESCAPE:
            return "invalid escape";
        case Syntax::CONTROL_CHARACTER:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Syntax::LONE_LEADING_SURROGATE:
            return "lone leading surrogate in hex escape";
        case Syntax::UNEXPECTED_END_OF_HEX_ESCAPE:
            return "unexpected end of hex escape";
        case Syntax::INVALID_NUMBER:
            return "invalid number";
        case Syntax::NUMBER_OUT_OF_RANGE:
            return "number out of range";
        case Syntax::RECURSION_LIMIT:
            return "recursion limit exceeded";
    }
    // Reached only by a value that is none of the enumerators above.
    return "invalid JSON";
}

// Keeps the first failure and ignores later ones, so an outer method cannot replace the precise
// reason found deeper down. The result is always false, which lets callers fail and return in one
// statement.
bool Scanner::fail_at(std::size_t error_offset, std::string_view reason) {
    if (!failed_) {
        failed_ = true;
        error_offset_ = error_offset;
        error_reason_ = reason;
    }
    return false;
}

ReadError Scanner::error() const {
    return error_at(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                    error_offset_, error_reason_);
}

bool Scanner::read_string(StringToken& out) { return scan_string(&out); }

bool Scanner::read_number(Number& out) { return scan_number(&out); }

// The caller must have seen 't', 'f' or 'n' at p_; anything else would be taken for "null". The
// result is set before the word is checked, so it means something only when true is returned.
bool Scanner::read_literal(Literal& out) {
    std::string_view word;
    if (*p_ == 't') {
        word = "true";
        out = Literal::TRUE_WORD;
    } else if (*p_ == 'f') {
        word = "false";
        out = Literal::FALSE_WORD;
    } else {
        word = "null";
        out = Literal::NULL_WORD;
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
        // A text cut off inside the word, such as "tru", is an early end, while "trux" is blamed
        // on the 'x'. What follows a complete word is left for the caller to judge.
        if (p_ + i == end_) return fail_at_end(Syntax::EOF_VALUE);
        if (p_[i] != word[i]) return fail_on(p_ + i, Syntax::EXPECTED_IDENT);
    }
    p_ += word.size();
    return true;
}

bool Scanner::read_colon() {
    int c = peek();
    if (c == ':') {
        ++p_;
        return true;
    }
    return fail_here(c == -1 ? Syntax::EOF_OBJECT : Syntax::EXPECTED_COLON);
}

// c is what stood where a comma or the closing bracket was due, with -1 for the end of the text.
void Scanner::fail_after_element(int c, char close) {
    const bool in_array = close == ']';
    if (c == -1) {
        fail_here(in_array ? Syntax::EOF_LIST : Syntax::EOF_OBJECT);
    } else {
        fail_here(in_array ? Syntax::EXPECTED_LIST_COMMA_OR_END
                           : Syntax::EXPECTED_OBJECT_COMMA_OR_END);
    }
}

bool Scanner::enter(std::size_t open_levels) {
    // open_levels counts the brackets already open around this one, so 126 still passes and 127 is
    // refused. This bounds the recursion of read_value(). The error is placed on the bracket
    // itself, before p_ moves.
    if (open_levels + 1 > MAX_OPEN_BRACKETS) return fail_on(p_, Syntax::RECURSION_LIMIT);
    ++p_;
    return true;
}

// With `out` null the number is only checked against the grammar.
bool Scanner::scan_number(Number* out) {
    // The scan runs on a local pointer, and p_ moves only once the whole number fits the grammar.
    const char* start = p_;
    const char* p = p_;
    bool negative = *p == '-';
    if (negative) {
        ++p;
        if (p == end_) return fail_at_end(Syntax::EOF_VALUE);
    }
    std::uint64_t magnitude = 0;
    bool too_long = false;
    if (*p == '0') {
        ++p;
        // A leading zero must stand alone: "01" fails on the '1'.
        if (p != end_ && is_digit(*p)) return fail_on(p, Syntax::INVALID_NUMBER);
    } else if (is_digit(*p)) {
        constexpr std::uint64_t TENTH_OF_MAX = UINT64_MAX / 10;
        constexpr unsigned LAST_DIGIT_OF_MAX = UINT64_MAX % 10;
        for (; p != end_ && is_digit(*p); ++p) {
            auto digit = static_cast<unsigned>(*p - '0');
            // Tests for overflow before multiplying: 18446744073709551615 still fits, while a
            // final 6 does not. Once set, too_long stays set, so it no longer matters what
            // magnitude holds after that.
            if (magnitude < TENTH_OF_MAX ||
                (magnitude == TENTH_OF_MAX && digit <= LAST_DIGIT_OF_MAX)) {
                magnitude = magnitude * 10 + digit;
            } else {
                too_long = true;
            }
        }
    } else {
        return fail_on(p, Syntax::INVALID_NUMBER);
    }
    bool integral = true;
    if (p != end_ && *p == '.') {
        integral = false;
        ++p;
        // At least one digit must follow the point: "1." at the end of the text is an early end,
        // and "1.x" fails on the 'x'. The exponent below follows the same rule.
        if (p == end_) return fail_at_end(Syntax::EOF_VALUE);
        if (!is_digit(*p)) return fail_on(p, Syntax::INVALID_NUMBER);
        while (p != end_ && is_digit(*p)) ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
        integral = false;
        ++p;
        if (p != end_ && (*p == '+' || *p == '-')) ++p;
        if (p == end_) return fail_at_end(Syntax::EOF_VALUE);
        if (!is_digit(*p)) return fail_on(p, Syntax::INVALID_NUMBER);
        while (p != end_ && is_digit(*p)) ++p;
    }
    p_ = p;
    // The range is not examined in this mode, so 1e999 passes when skipped but fails when read.
    if (out == nullptr) return true;

    if (integral && !too_long) {
        if (!negative) {
            out->kind = Number::Kind::UNSIGNED;
            out->unsigned_value = magnitude;
            return true;
        }
        // -0 has no integer form; it stays a negative zero double.
        constexpr std::uint64_t MIN_MAGNITUDE = std::uint64_t{1} << 63;
        // Negative integers go down to -9223372036854775808; one further, and the number is read
        // as a double instead.
        if (magnitude != 0 && magnitude <= MIN_MAGNITUDE) {
            out->kind = Number::Kind::NEGATIVE;
            // A magnitude of 2^63 does not fit in int64_t, so it cannot be cast and then negated
            // like the others.
            out->negative_value =
                magnitude == MIN_MAGNITUDE ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
            return true;
        }
    }
    // Fractions, exponents, -0 and integers too long for 64 bits end up here. The conversion
    // starts again from the text, so the truncated magnitude is not used.
    out->kind = Number::Kind::DOUBLE;
    auto [end, ec] = std::from_chars(start, p, out->double_value);
    if (ec == std::errc::result_out_of_range) {
        if (exceeds_double_range(start, p)) return fail_on_last(Syntax::NUMBER_OUT_OF_RANGE);
        // from_chars leaves its output untouched when out of range, so zero has to be stored here,
        // with its sign kept.
        out->double_value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != p) {
        return fail_on_last(Syntax::INVALID_NUMBER);
    }
    return true;
}

// With `out` null the string is only stepped over: escapes are checked but not
// decoded, and unpaired surrogates pass.
bool Scanner::scan_string(StringToken* out) {
    // p_ is on the opening quote. A string without escapes is returned as a view of the input
    // text, with no copy.
    const char* start = ++p_;
    const char* stop = find_string_special(start, end_);
    if (stop != end_ && *stop == '"') {
        if (out != nullptr)
            *out = {std::string_view(start, static_cast<std::size_t>(stop - start)), false};
        p_ = stop + 1;
        return true;
    }
    bool decode = out != nullptr;
    // Starts the decoded copy with the plain run before the first escape, dropping what an earlier
    // string left there.
    if (decode) scratch_.assign(start, stop);
    p_ = stop;
    for (;;) {
        if (p_ == end_) return fail_at_end(Syntax::EOF_STRING);
        if (*p_ == '"') {
            ++p_;
            if (decode) *out = {scratch_, true};
            return true;
        }
        // The search stops only at a quote, a backslash, a control character or the end, so a
        // control character is all that is left here.
        if (*p_ != '\\') return fail_on(p_, Syntax::CONTROL_CHARACTER);
        ++p_;
        if (!read_escape(decode)) return false;
        stop = find_string_special(p_, end_);
        if (decode) scratch_.append(p_, stop);
        p_ = stop;
    }
}

// On entry p_ is just past the backslash; on success it is just past the whole escape. Only with
// decode set is anything appended to scratch_.
bool Scanner::read_escape(bool decode) {
    if (p_ == end_) return fail_at_end(Syntax::EOF_STRING);
    char c = *p_++;
    char plain;
    switch (c) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            std::uint32_t cp;
            if (!read_hex4(cp)) return false;
            if (!decode) return true;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return fail_on_last(Syntax::LONE_LEADING_SURROGATE);
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                for (char expected : {'\\', 'u'}) {
                    if (p_ == end_) return fail_at_end(Syntax::EOF_STRING);
                    if (*p_ != expected) return fail_on(p_, Syntax::UNEXPECTED_END_OF_HEX_ESCAPE);
                    ++p_;
                }
                std::uint32_t low;
                if (!read_hex4(low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) {
                    return fail_on_last(Syntax::LONE_LEADING_SURROGATE);
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(scratch_, cp);
            return true;
        }
        default:
            // p_ has already passed the letter, so stepping back one puts the error on it.
            return fail_on(p_ - 1, Syntax::INVALID_ESCAPE);
    }
    if (decode) scratch_.push_back(plain);
    return true;
}

// The four digits after \u. Errors sit on the fourth of them; a text that
// ends before the fourth ends the string.
bool Scanner::read_hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return fail_at_end(Syntax::EOF_STRING);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hex_value(p_[i]);
        if (digit < 0) {
            p_ += 4;
            return fail_on_last(Syntax::INVALID_ESCAPE);
        }
        // Each digit adds four low bits, so "00e9" gives 0xE9.
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    p_ += 4;
    out = value;
    return true;
}

// open_levels is the number of brackets around this value, 0 for a whole document. out is assigned
// only on success, so a failed read leaves it as it was.
bool Scanner::read_value(Value& out, std::size_t open_levels) {
    int c = peek();
    switch (c) {
        case -1:
            return fail_here(Syntax::EOF_VALUE);
        case '"': {
            StringToken token;
            if (!scan_string(&token)) return false;
            // The token may view scratch_, so the Value gets its own string.
            out = Value(std::string(token.text));
            return true;
        }
        case 't':
        case 'f':
        case 'n': {
            Literal literal;
            if (!read_literal(literal)) return false;
            if (literal == Literal::NULL_WORD) {
                out = Value();
            } else {
                out = Value(literal == Literal::TRUE_WORD);
            }
            return true;
        }
        case '[':
            return read_array(out, open_levels);
        case '{':
            return read_object(out, open_levels);
        default:
            break;
    }
    if (c != '-' && !is_digit(c)) return fail_here(Syntax::EXPECTED_VALUE);
    Number number;
    if (!scan_number(&number)) return false;
    out = to_value(number);
    return true;
}

bool Scanner::read_array(Value& out, std::size_t open_levels) {
    if (!enter(open_levels)) return false;
    Array elements;
    int c = peek();
    if (c == -1) return fail_here(Syntax::EOF_LIST);
    // An empty array skips the loop. In both cases p_ is then still on the closing bracket, which
    // is stepped over once after the loop.
    for (After after = c == ']' ? After::CLOSE : After::MORE; after != After::CLOSE;) {
        elements.emplace_back();
        // Reading into the last element in place is sound because the nested call fills its own
        // vector and cannot make this one reallocate.
        if (!read_value(elements.back(), open_levels + 1)) return false;
        after = after_element(']');
        if (after == After::FAILED) return false;
    }
    ++p_;
    out = Value(std::move(elements));
    return true;
}

bool Scanner::read_object(Value& out, std::size_t open_levels) {
    if (!enter(open_levels)) return false;
    std::vector<Member> members;
    int c = peek();
    if (c == -1) return fail_here(Syntax::EOF_OBJECT);
    for (After after = c == '}' ? After::CLOSE : After::MORE; after != After::CLOSE;) {
        StringToken key;
        if (!read_member_name(&key)) return false;
        // The name is copied before its value is read, since an escaped string inside the value
        // would overwrite scratch_.
        members.emplace_back(std::string(key.text), Value());
        if (!read_colon() || !read_value(members.back().second, open_levels + 1)) return false;
        after = after_element('}');
        if (after == After::FAILED) return false;
    }
    ++p_;
    // Repeated names are not looked for in the loop; all members are handed on together in text
    // order.
    out = Value(Object::from_members(std::move(members)));
    return true;
}

bool Scanner::skip_value() {
    // One byte per open bracket: '[' or '{'.
    skip_stack_.clear();
    // Members begin with a name and a colon, and after those an object's value can be skipped just
    // like an array element.
    auto skip_member_name = [this] { return read_member_name(nullptr) && read_colon(); };
    for (;;) {
        // Each round skips one scalar or empty container, or opens a bracket and goes on to its
        // first element. Open brackets are kept in skip_stack_ rather than in nested calls, so the
        // limit in enter() does not apply here.
        int c = peek();
        switch (c) {
            case -1:
                return fail_here(Syntax::EOF_VALUE);
            case '"':
                if (!scan_string(nullptr)) return false;
                break;
            case 't':
            case 'f':
            case 'n': {
                Literal literal;
                if (!read_literal(literal)) return false;
                break;
            }
            case '[':
                ++p_;
                c = peek();
                if (c == -1) return fail_here(Syntax::EOF_LIST);
                if (c != ']') {
                    skip_stack_.push_back('[');
                    continue;
                }
                ++p_;
                break;
            case '{':
                ++p_;
                c = peek();
                if (c == -1) return fail_here(Syntax::EOF_OBJECT);
                if (c != '}') {
                    if (!skip_member_name()) return false;
                    skip_stack_.push_back('{');
                    continue;
                }
                ++p_;
                break;
            default:
                if (c != '-' && !is_digit(c)) return fail_here(Syntax::EXPECTED_VALUE);
                if (!scan_number(nullptr)) return false;
                break;
        }
        // A value is complete: close the brackets that end here, then either
        // the whole value is done or the next element or member begins.
        for (;;) {
            // For [1,[2]] the stack holds one '[' after the 1 and two after the 2; each ']' then
            // pops one, and the empty stack ends the skip.
            if (skip_stack_.empty()) return true;
            const bool in_array = skip_stack_.back() == '[';
            After after = after_element(in_array ? ']' : '}');
            if (after == After::FAILED) return false;
            if (after == After::MORE) {
                if (!in_array && !skip_member_name()) return false;
                // Leaves only the inner loop, so the outer one goes on with the next value.
                break;
            }
            ++p_;
            skip_stack_.pop_back();
        }
    }
}

}  // namespace teska::json
