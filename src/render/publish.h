#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "events/event_stream.h"
#include "platform/owned_file.h"
#include "render/stop.h"

namespace teska::render {

// What the prober found in the finished file.
struct FrameCount {
    // The number it printed; none when it could not be started, printed
    // something else than one number, or printed nothing.
    std::optional<std::uint64_t> frames;
    // It ran and printed nothing: no video frame could be read at all (no
    // video stream, or a file it cannot open, such as one cut short by a
    // full disk).
    bool no_video_frame = false;
};

// The frame count of the finished file's first video stream, by the prober.
FrameCount count_video_frames(std::string_view temp_path);

// Refuses a file without video or whose count differs from the expected
// one, else makes it durable, checks that the temporary path still names the
// file this render owns, moves it to the output path in one rename and
// writes "done". Returns nothing once "done" is written.
std::optional<Stop> publish_output(platform::OwnedFile& temp, std::string_view output_path,
                                   const FrameCount& count,
                                   std::optional<std::uint64_t> expected_frames,
                                   events::EventStream& events);

}  // namespace teska::render
