#pragma once

#include <optional>
#include <vector>

#include "manifest/manifest.h"
#include "render/render_profile.h"

namespace teska::render {

// Whether the clips' sources are asked whether they have sound.
enum class AudioProbes {
    Skip,  // every clip planned silent, to judge a command before the probes
    Run,   // one audio probe per source
};

// Every clip's plan, in clip order. With AudioProbes::Run the probes run
// `jobs` at a time, and a source has sound when its probe ran and listed an
// audio stream (a prober that cannot be started or fails means none). None
// when a cancel signal arrived meanwhile.
std::optional<std::vector<ClipPlan>> plan_clips(const manifest::Manifest& manifest,
                                                const RenderProfile& profile, AudioProbes probes,
                                                unsigned jobs);

}  // namespace teska::render
