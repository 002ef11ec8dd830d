#pragma once

#include <variant>
#include <vector>

#include "manifest/manifest.h"
#include "render/render_profile.h"
#include "render/stop.h"

namespace teska::render {

// Every clip's plan, in clip order, its sound found by the audio probes,
// `jobs` of them at a time. Or why the render ends: a cancel signal came, or
// a probe could not tell whether a clip has sound (the first such clip of
// the timeline is reported, with its clip id).
std::variant<std::vector<ClipPlan>, Stop> plan_clips(const manifest::Manifest& manifest,
                                                     const RenderProfile& profile, unsigned jobs);

}  // namespace teska::render
