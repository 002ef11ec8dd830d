#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/child_pool.h"
#include "platform/process.h"
#include "render/video_listing.h"

namespace teska::render {

// Every question the render asks the prober, and how it is asked.

// Runs a prober command (its standard input empty, its warnings read and
// dropped) and gives its standard output decoded as UTF-8, or none when it
// could not be run. Its exit status is not looked at.
std::optional<std::string> prober_output(const platform::Command& command);

// The prober's command for whether a source has an audio stream, and
// whether a report lists one (none: the prober could not be run).
platform::Command audio_probe_command(std::string_view source);
bool lists_audio_stream(const std::optional<std::string>& report);

// What a probe's end and report say of the source's sound (the report of
// this question, or any other that lists the streams' types): an audio
// stream listed
// decides, however the prober ended; without one, only a prober that exited
// with code 0 says the source has no sound. Any other end (killed by a
// signal, an exit code, not started at all) could not tell, and the result
// is the cause, worded for the render's message.
// A report cut at platform::MAX_COLLECTED_OUTPUT (`report_cut`) that lists
// no audio stream in what was kept could not tell either.
std::variant<bool, std::string> read_audio_probe(const platform::ChildEnd& end,
                                                 std::string_view report, bool report_cut);

// What the prober found in the finished file.
struct FrameCount {
    // The number it printed; none when it could not be started, printed
    // something else than one number, or printed nothing.
    std::optional<std::uint64_t> frames;
    // It ran and printed nothing: no video frame could be read at all (no
    // video stream, or a file it cannot open, such as one cut short by a
    // full disk).
    bool no_video_frame = false;
    // What the same read listed of the stream's packets, when it was asked
    // to (see counted_listing_command).
    std::optional<VideoListing> listing = std::nullopt;
};

// The frame count of the finished file's first video stream. The file is
// the worker's open `file`, handed to the prober, so that what is counted is
// what the worker publishes, whatever anyone did to its name.
FrameCount count_video_frames(int file, CountThreads threads);
// The prober's command for that count of `path` (the caller hands it the
// descriptors the path goes through), and what its report says.
platform::Command frame_count_command(std::string_view path, CountThreads threads);
FrameCount read_frame_count(const std::optional<std::string>& report);
// What a part's check reports: the count and the listing of one read when it
// is a listing's report, else the report read as a count alone.
FrameCount read_part_check(const std::optional<std::string>& report);

}  // namespace teska::render
