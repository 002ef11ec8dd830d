#pragma once

#include <optional>
#include <vector>

#include "manifest/manifest.h"
#include "render/render_profile.h"

namespace teska::render {

// Whether the clips' sources are asked whether they have sound.
enum class AudioProbes {
    Skip,  // every clip planned silent, to judge a command before the probes
    Run,   // one probe per source
};

// Every clip's plan, in clip order. With AudioProbes::Run each source's probe
// (clip_probes.h) runs, `jobs` at a time: a source has sound when its probe
// ran and listed an audio stream (a prober that cannot be started or fails
// means none), and a window far into it may be read by seeking. None when a
// cancel signal arrived meanwhile.
std::optional<std::vector<ClipPlan>> plan_clips(const manifest::Manifest& manifest,
                                                const RenderProfile& profile, AudioProbes probes,
                                                unsigned jobs);

}  // namespace teska::render
