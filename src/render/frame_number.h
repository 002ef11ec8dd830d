#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace teska::render {

// A frame number as both tools print one (the encoder's "frame=" reports, the
// prober's count): an unsigned 64-bit decimal after Unicode white space is
// trimmed from both ends, an optional single '+', then digits only, no
// overflow. The text must be valid UTF-8.
std::optional<std::uint64_t> parse_frame_number(std::string_view text);

}  // namespace teska::render
