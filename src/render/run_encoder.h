#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "events/event_stream.h"
#include "platform/process.h"
#include "render/encoder_log.h"
#include "render/stop.h"

namespace teska::render {

// The frame number (see frame_number.h) of a line that begins with "frame="
// exactly.
std::optional<std::uint64_t> parse_progress_frame(std::string_view line);

// Runs the encoder and turns every progress line it reports into a
// "progress" event. Returns nothing when the encoder exited with code 0;
// otherwise why the render ends (which also says whether its temporary file
// is kept).
std::optional<Stop> run_encoder(const platform::Command& command,
                                std::optional<std::uint64_t> expected_frames,
                                events::EventStream& events);

// Runs a tool that reports no progress (the join of a chunked render) to its
// end, its standard input empty and its standard error read line by line
// into `log`: whatever it prints, the worker holds no more of it than the
// log keeps. The error is the system's when it cannot be started or waited
// for.
std::variant<platform::ExitStatus, platform::OsError> run_logged(const platform::Command& command,
                                                                 EncoderLog& log);

}  // namespace teska::render
