#pragma once

#include <optional>

#include "manifest/manifest.h"
#include "render/render_profile.h"
#include "render/stop.h"

namespace teska::render {

// Completes the plans of `timeline` (the manifest's clips, planned silent)
// with what each source's probe (clip_probes.h) says, `jobs` probes at a
// time, one for each source however many clips name it: a source has sound when its probe listed an
// audio stream, none when it ran to a normal end without one (see read_audio_probe), and a window
// far into it may be read by seeking. Or why the render ends: a cancel signal arrived meanwhile, or
// a probe could not tell whether its clip has sound (the first such clip of the timeline is named,
// with its clip id).
std::optional<Stop> probe_sources(const manifest::Manifest& manifest, Timeline& timeline,
                                  unsigned jobs);

}  // namespace teska::render
