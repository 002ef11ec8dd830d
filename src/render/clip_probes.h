#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/manifest.h"
#include "platform/process.h"
#include "render/render_profile.h"

namespace teska::render {

// The one prober run each clip with a source gets before the render, and
// what its report makes of the clip's plan.

// What the prober says of a source: how the clip's picture and sound are to
// be made, and what the seek decision needs (input_seek.h).
struct SourceFacts {
    std::string format_name;        // "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", ...
    std::string video_codec;        // of the first video stream; empty without one
    bool has_audio = false;         // any audio stream
    std::string audio_codec;        // of the first audio stream
    std::string audio_sample_rate;  // as the prober writes it, "48000"
    std::string audio_time_base;    // "1/48000"
    // The audio stream the clip's sound comes from (the one marked default,
    // else the first) is audio stream number `audio_stream`; its codec,
    // rate, time base and channels are the ones above.
    std::uint64_t audio_stream = 0;
    std::uint64_t audio_channels = 0;  // 0: not said
    // Of the first video stream, from its field order, transfer and range.
    Scan scan = Scan::Progressive;
    Transfer transfer = Transfer::Standard;
    bool full_range = false;
    bool still = false;        // one picture standing for the file: an audio file's cover art
    bool yuv_picture = false;  // its pixels are YUV by the format the report names
};

// The prober's command for the facts, and the facts in its report (none when
// it could not be run or is no report of this shape).
platform::Command source_facts_command(const SourceInput& source);
std::optional<SourceFacts> read_source_facts(const std::optional<std::string>& report);

// That run for one clip: every source is asked the same, wherever its window
// starts. None for a placeholder.
std::optional<platform::Command> clip_probe_command(const manifest::Clip& clip);

// Completes the plan of a clip with a source, made silent, from that run's
// report (none when it could not be run): its sound, how its pictures were
// scanned and coded, and whether its input is read by seeking.
void take_probe_report(ClipPlan& plan, const std::optional<std::string>& report);

// The clip's plan from that report.
ClipPlan plan_probed_clip(const manifest::Clip& clip, std::uint64_t index,
                          const RenderProfile& profile, const std::optional<std::string>& report);

}  // namespace teska::render
