#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.h"

namespace teska::json {

// Arrays and objects that may be open at once, the outermost included; the
// next opening bracket is refused.
inline constexpr std::size_t MAX_OPEN_BRACKETS = 127;

// A failed read. Positions count bytes: line from 1, column from 0 at the
// start of a line, so the first byte of a line is column 1.
struct ReadError {
    std::string reason;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    // "{reason} at line {line} column {column}"
    std::string text() const;

    friend bool operator==(const ReadError&, const ReadError&) = default;
};

// The error placed after the first `offset` bytes of `text`: on the byte at
// offset - 1, or at column 0 when that is a line feed or offset is 0.
ReadError error_at(std::string_view text, std::size_t offset, std::string reason);

// Reads one whole JSON document: white space may surround it, nothing else
// may follow it, and at most MAX_OPEN_BRACKETS brackets may be open at once,
// the outermost included.
std::variant<Value, ReadError> parse_document(std::string_view text);

}  // namespace teska::json
