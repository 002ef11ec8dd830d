#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "events/event_stream.h"
#include "platform/owned_file.h"
#include "platform/private_directory.h"
#include "render/prober_queries.h"
#include "render/stop.h"

namespace teska::render {

// Refuses a file without video or whose count differs from the expected
// one, else makes it durable, checks that the temporary path still names the
// file this render owns, moves that file (the open one, not whatever the
// temporary path names by then) to the output path in one rename, through a
// name in the attempt's private directory `own`, and writes "done". Returns
// nothing once "done" is written.
std::optional<Stop> publish_output(platform::OwnedFile& temp, platform::PrivateDirectory& own,
                                   std::string_view output_path, const FrameCount& count,
                                   std::optional<std::uint64_t> expected_frames,
                                   events::EventStream& events);

}  // namespace teska::render
