#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/value.h"

namespace teska::json {

// The reasons of syntax errors, texts shared by every reader of the worker.
enum class Syntax : std::uint8_t {
    EOF_VALUE,
    EOF_LIST,
    EOF_OBJECT,
    EOF_STRING,
    EXPECTED_VALUE,
    EXPECTED_IDENT,
    EXPECTED_COLON,
    EXPECTED_LIST_COMMA_OR_END,
    EXPECTED_OBJECT_COMMA_OR_END,
    KEY_MUST_BE_A_STRING,
    TRAILING_COMMA,
    TRAILING_CHARACTERS,
    INVALID_ESCAPE,
    CONTROL_CHARACTER,
    LONE_LEADING_SURROGATE,
    UNEXPECTED_END_OF_HEX_ESCAPE,
    INVALID_NUMBER,
    NUMBER_OUT_OF_RANGE,
    RECURSION_LIMIT,
};

std::string_view syntax_reason(Syntax syntax);

void append_utf8(std::string& out, std::uint32_t cp);

struct Number {
    enum class Kind : std::uint8_t { UNSIGNED, NEGATIVE, DOUBLE };
    Kind kind = Kind::UNSIGNED;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double double_value = 0.0;
};

// The number as a JSON value of the same kind.
Value to_value(const Number& number);

enum class Literal : std::uint8_t { TRUE_WORD, FALSE_WORD, NULL_WORD };

struct StringToken {
    std::string_view text;  // the decoded characters
    bool decoded = false;   // text views the scanner's scratch buffer, not the document
};

// The token-level JSON reader: one forward pass over the text, positions kept
// as byte offsets and turned into a line and column only when an error is
// reported. Every reading call returns false after recording the first error;
// the caller then stops and asks for error().
//
// Error offsets mean "after this many bytes": an error on the byte at index i
// is recorded at i + 1, an error at the end of the text at its size.
class Scanner {
  public:
    explicit Scanner(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

    void skip_whitespace() {
        while (p_ != end_ && is_whitespace(*p_)) ++p_;
    }

    // The next byte after white space, or -1 at the end of the text.
    int peek() {
        skip_whitespace();
        return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
    }

    void bump() { ++p_; }

    // Records an error on the byte under the cursor, or at the end of the text
    // when no byte is left.
    bool fail_here(Syntax syntax) {
        return fail_at(p_ == end_ ? offset() : offset() + 1, syntax_reason(syntax));
    }
    bool fail_at(std::size_t error_offset, std::string_view reason);
    bool failed() const { return failed_; }
    ReadError error() const;

    // Each of these starts with the cursor on the token's first byte, which
    // the caller has already looked at.
    bool read_string(StringToken& out);
    bool read_number(Number& out);
    bool read_literal(Literal& out);

    // Expects the colon after a member name, white space before it allowed.
    bool read_colon();

    // A member name where one must stand (after "{" or a comma); with `out`
    // null it is only stepped over.
    bool read_member_name(StringToken* out) {
        int c = peek();
        if (c != '"') return fail_here(c == -1 ? Syntax::EOF_VALUE : Syntax::KEY_MUST_BE_A_STRING);
        return scan_string(out);
    }

    // What follows an element of an array (`close` is ']') or a member of an
    // object ('}'): a comma before another one (consumed), or the closing
    // bracket (left for the caller). Anything else is recorded as the error.
    // Inline: it runs once per element of every array and object.
    enum class After : std::uint8_t { MORE, CLOSE, FAILED };
    After after_element(char close) {
        int c = peek();
        if (c == ',') {
            ++p_;
            if (peek() != close) return After::MORE;
            fail_here(Syntax::TRAILING_COMMA);
            return After::FAILED;
        }
        if (c == close) return After::CLOSE;
        fail_after_element(c, close);
        return After::FAILED;
    }

    // Consumes the opening bracket under the cursor when `open_levels`
    // brackets are already open and one more still fits MAX_OPEN_BRACKETS.
    bool enter(std::size_t open_levels);

    // Builds any JSON value, nesting limited by MAX_OPEN_BRACKETS.
    bool read_value(Value& out, std::size_t open_levels);

    // Steps over any well-formed JSON value without building it and without
    // recursion, so depth costs one byte of heap per level. Only the grammar is
    // checked: \u escapes need four hexadecimal digits but may be unpaired
    // surrogates, and a number's magnitude is not tested.
    bool skip_value();

  private:
    static bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    bool fail_on(const char* at, Syntax syntax) {
        return fail_at(static_cast<std::size_t>(at - begin_) + 1, syntax_reason(syntax));
    }
    // On the byte just consumed: the last of a number or of a \u escape.
    bool fail_on_last(Syntax syntax) { return fail_at(offset(), syntax_reason(syntax)); }
    bool fail_at_end(Syntax syntax) {
        p_ = end_;
        return fail_at(offset(), syntax_reason(syntax));
    }

    void fail_after_element(int c, char close);
    bool scan_number(Number* out);
    bool scan_string(StringToken* out);
    bool read_escape(bool decode);
    bool read_hex4(std::uint32_t& out);
    bool read_array(Value& out, std::size_t open_levels);
    bool read_object(Value& out, std::size_t open_levels);

    const char* begin_;
    const char* p_;
    const char* end_;
    std::string scratch_;
    std::vector<std::uint8_t> skip_stack_;
    bool failed_ = false;
    std::size_t error_offset_ = 0;
    std::string error_reason_;
};

}  // namespace teska::json
