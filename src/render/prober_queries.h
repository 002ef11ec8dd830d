#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace teska::render {

// Every question the render asks the prober, and how it is asked.

// Runs the prober with `args` (its standard input empty, its warnings read and
// dropped) and gives its standard output decoded as UTF-8, or none when it
// could not be run. Its exit status is not looked at.
std::optional<std::string> prober_output(std::vector<std::string> args);
// The same for a prober command with its descriptors.
std::optional<std::string> prober_output(const platform::Command& command);

// Whether the source lists an audio stream. A prober that cannot be started
// or fails means no audio.
bool probe_has_audio(std::string_view source);
// The prober's command for that question, and the answer in its report (none
// when it could not be run); for probes that run side by side.
platform::Command audio_probe_command(std::string_view source);
bool lists_audio_stream(const std::optional<std::string>& report);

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
// decoding with one thread unless `all_cores`. The file is the worker's open
// `file`, handed to the prober, so that what is counted is what the worker
// publishes, whatever anyone did to its name.
FrameCount count_video_frames(int file, bool all_cores = false);
// The prober's command for that count of `path` (the caller hands it the
// descriptors the path goes through), and what its report says.
platform::Command frame_count_command(std::string_view path, bool all_cores = false);
FrameCount read_frame_count(const std::optional<std::string>& report);

}  // namespace teska::render
