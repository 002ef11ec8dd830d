#include "render/frame_number.h"

#include <charconv>

#include "platform/utf8.h"

namespace teska::render {

std::optional<std::uint64_t> parse_frame_number(std::string_view text) {
    std::string_view digits = platform::trim_unicode_whitespace(text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // from_chars takes no sign and no white space, so after the '+' only
    // digits that fill the rest of the text and fit are a number.
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace teska::render
