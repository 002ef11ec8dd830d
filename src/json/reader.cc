/*
 * Runs a Scanner over a whole text and turns a byte offset into the line and column of an error.
 * Positions are worked out only when an error is reported, so a successful read does not count
 * lines.
 */
#include "json/reader.h"

#include <algorithm>
#include <utility>

#include "json/reader_scanner.h"

namespace teska::json {

std::string ReadError::text() const {
    std::string out = reason;
    out.append(" at line ");
    out.append(std::to_string(line));
    out.append(" column ");
    out.append(std::to_string(column));
    return out;
}

ReadError error_at(std::string_view text, std::size_t offset, std::string reason) {
    offset = std::min(offset, text.size());
    std::string_view before = text.substr(0, offset);
    std::size_t last_line_feed = before.rfind('\n');
    std::size_t line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    ReadError error;
    error.reason = std::move(reason);
    error.line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
    error.column = offset - line_start;
    return error;
}

std::variant<Value, ReadError> parse_document(std::string_view text) {
    Scanner scanner(text);
    Value value;
    if (!scanner.read_value(value, 0)) return scanner.error();
    // After the value only the end of the text (-1) is accepted.
    if (scanner.peek() != -1) {
        scanner.fail_here(Syntax::TRAILING_CHARACTERS);
        return scanner.error();
    }
    return value;
}

}  // namespace teska::json
