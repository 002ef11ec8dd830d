#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "events/event_stream.h"
#include "platform/process.h"
#include "render/stop.h"

namespace teska::render {

// An unsigned 64-bit decimal after Unicode white space is trimmed from both
// ends: an optional single '+', then digits only, no overflow. The text must
// be valid UTF-8.
std::optional<std::uint64_t> parse_frame_number(std::string_view text);

// The frame number of a line that begins with "frame=" exactly.
std::optional<std::uint64_t> parse_progress_frame(std::string_view line);

// Runs the encoder and turns every progress line it reports into a
// "progress" event. Returns nothing when the encoder exited with code 0;
// otherwise why the render ends (which also says whether its temporary file
// is kept).
std::optional<Stop> run_encoder(const platform::Command& command,
                                std::optional<std::uint64_t> expected_frames,
                                events::EventStream& events);

}  // namespace teska::render
