#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "events/event_stream.h"
#include "platform/process.h"
#include "render/stop.h"

namespace teska::render {

// The frame count of the finished file's first video stream, by the prober;
// none when the prober cannot be started or prints anything but one number.
// The prober decodes with one thread unless `all_cores`.
std::optional<std::uint64_t> count_video_frames(std::string_view temp_path,
                                                bool all_cores = false);
platform::Command frame_count_command(std::string_view path, bool all_cores = false);

// Refuses a file whose count differs from the expected one (removing it),
// else makes it durable, moves it to the output path in one rename and
// writes "done". Returns nothing once "done" is written.
std::optional<Stop> publish_output(std::string_view temp_path, std::string_view output_path,
                                   std::optional<std::uint64_t> frames,
                                   std::optional<std::uint64_t> expected_frames,
                                   events::EventStream& events);

}  // namespace teska::render
