#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace teska::platform {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one
// U+FFFD, the practice Unicode recommends.
std::string decode_utf8_lossy(std::string_view bytes);

// The character that starts at byte `i`, moving `i` past it. A maximal
// invalid subpart reads as one U+FFFD, as in decode_utf8_lossy.
char32_t next_code_point_lossy(std::string_view bytes, std::size_t& i);

// Removes Unicode White_Space from both ends (not only ASCII spaces). The text
// must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace teska::platform
