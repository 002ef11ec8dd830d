#include "render/frame_number.h"

#include "platform/utf8.h"

namespace teska::render {

std::optional<std::uint64_t> parse_frame_number(std::string_view text) {
    std::string_view digits = platform::trim_unicode_whitespace(text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t MAX = ~std::uint64_t{0};
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace teska::render
