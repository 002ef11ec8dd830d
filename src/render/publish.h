#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "events/event_stream.h"
#include "platform/owned_file.h"
#include "render/prober_queries.h"
#include "render/stop.h"

namespace teska::render {

// The refusal of a file the count says must not be published: no video
// frame at all, or a count that differs from the expected one.
std::optional<Stop> refuse_by_count(const FrameCount& count,
                                    std::optional<std::uint64_t> expected_frames);

// Refuses a file without video or whose count differs from the expected
// one, else makes it durable, checks that the temporary path still names the
// file this render owns, moves it to the output path in one rename and
// writes "done". Returns nothing once "done" is written.
std::optional<Stop> publish_output(platform::OwnedFile& temp, std::string_view output_path,
                                   const FrameCount& count,
                                   std::optional<std::uint64_t> expected_frames,
                                   events::EventStream& events);

}  // namespace teska::render
