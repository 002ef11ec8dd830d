#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "render/render_profile.h"

namespace teska::render {

// Every question the render asks the prober, and how it is asked.

// Runs the prober with `args` (its standard input empty, its warnings read and
// dropped) and gives its standard output decoded as UTF-8, or none when it
// could not be run. Its exit status is not looked at.
std::optional<std::string> prober_output(std::vector<std::string> args);

// What decides how a source's clip is cut: whether it has audio and how many
// channels, how its pictures were scanned, their transfer curve and range.
// A prober that cannot be started or fails means no audio and a
// progressive, standard-range picture: the clip is cut as any other.
SourceFacts probe_source(std::string_view source);
// The prober's command for that question (one line of key=value pairs per
// stream), and the answer in its report (none when it could not be run); for
// probes that run side by side.
platform::Command source_probe_command(std::string_view source);
SourceFacts read_source_facts(const std::optional<std::string>& report);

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

// The frame count of the finished file's first video stream, the prober
// decoding with one thread unless `all_cores`.
FrameCount count_video_frames(std::string_view temp_path, bool all_cores = false);
// The prober's command for that count, and what its report says.
platform::Command frame_count_command(std::string_view path, bool all_cores = false);
FrameCount read_frame_count(const std::optional<std::string>& report);

}  // namespace teska::render
