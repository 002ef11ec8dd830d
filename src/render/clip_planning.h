#pragma once

#include <variant>
#include <vector>

#include "manifest/manifest.h"
#include "render/render_profile.h"
#include "render/stop.h"

namespace teska::render {

// Whether the clips' sources are asked whether they have sound.
enum class AudioProbes {
    Skip,  // every clip planned silent, to judge a command before the probes
    Run,   // one probe per source
};

// Every clip's plan, in clip order. With AudioProbes::Run each source's probe
// (clip_probes.h) runs, `jobs` at a time: a source has sound when its probe
// listed an audio stream, none when it ran to a normal end without one (see
// read_audio_probe), and a window far into it may be read by seeking. Or why
// the render ends: a cancel signal arrived meanwhile, or a probe could not
// tell whether its clip has sound (the first such clip of the timeline is
// named, with its clip id).
std::variant<std::vector<ClipPlan>, Stop> plan_clips(const manifest::Manifest& manifest,
                                                     const RenderProfile& profile,
                                                     AudioProbes probes, unsigned jobs);

}  // namespace teska::render
