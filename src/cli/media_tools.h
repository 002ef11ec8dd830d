#pragma once

#include <string>

#include "platform/environment.h"

namespace teska::cli {

// Which program files are started for the two external tools, as
// `environment` names them: a variable that is set (even to the empty
// string) and holds valid UTF-8 is taken whole; otherwise the next one is
// tried; otherwise the bare name, searched for on PATH when started.
struct MediaTools {
    // TESKA_FFMPEG_BIN, FFMPEG_BIN, "ffmpeg"
    static std::string encoder_path(const platform::Environment& environment);
    // TESKA_FFPROBE_BIN, FFPROBE_BIN, "ffprobe"
    static std::string prober_path(const platform::Environment& environment);

    // The same in the worker's own environment, read afresh at every call.
    static std::string encoder_path() { return encoder_path(platform::process_environment()); }
    static std::string prober_path() { return prober_path(platform::process_environment()); }
};

}  // namespace teska::cli
