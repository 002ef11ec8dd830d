#pragma once

#include <string>

namespace teska::cli {

// Which program files are started for the two external tools. Every lookup
// reads the environment afresh: a variable that is set (even to the empty
// string) and holds valid UTF-8 is taken whole; otherwise the next one is
// tried; otherwise the bare name, searched for on PATH when started.
struct MediaTools {
    static std::string encoder_path();  // TESKA_FFMPEG_BIN, FFMPEG_BIN, "ffmpeg"
    static std::string prober_path();   // TESKA_FFPROBE_BIN, FFPROBE_BIN, "ffprobe"
};

}  // namespace teska::cli
