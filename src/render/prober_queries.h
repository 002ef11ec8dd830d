#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace teska::render {

// Every question the render asks the prober, and how it is asked.

// Runs the prober with `args` (its standard input empty, its warnings read and
// dropped) and gives its standard output decoded as UTF-8, or none when it
// could not be run. Its exit status is not looked at.
std::optional<std::string> prober_output(std::vector<std::string> args);

// Whether the source lists an audio stream. A prober that cannot be started
// or fails means no audio.
bool probe_has_audio(std::string_view source);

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

// The frame count of the finished file's first video stream.
FrameCount count_video_frames(std::string_view temp_path);

}  // namespace teska::render
