#pragma once

#include <string>
#include <string_view>

namespace teska::platform {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one
// U+FFFD, the practice Unicode recommends.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space from both ends (not only ASCII spaces). The text
// must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace teska::platform
