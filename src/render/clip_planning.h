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
    Run,   // one audio probe per source
};

// Every clip's plan, in clip order. With AudioProbes::Run the probes run
// `jobs` at a time and each source's sound is what its probe says (see
// read_audio_probe). Or why the render ends: a cancel signal arrived
// meanwhile, or a probe could not tell whether its clip has sound (the first
// such clip of the timeline is named, with its clip id).
std::variant<std::vector<ClipPlan>, Stop> plan_clips(const manifest::Manifest& manifest,
                                                     const RenderProfile& profile,
                                                     AudioProbes probes, unsigned jobs);

}  // namespace teska::render
