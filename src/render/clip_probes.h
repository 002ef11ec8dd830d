#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "manifest/manifest.h"
#include "platform/process.h"
#include "render/render_profile.h"

namespace teska::render {

// The one prober run each clip with a source gets before the render: whether
// it has sound, and for a window far into its source also what the seek
// decision needs (input_seek.h). None for a placeholder.
std::optional<platform::Command> clip_probe_command(const manifest::Clip& clip,
                                                    const RenderProfile& profile);

// Completes the plan of a clip with a source, made silent, from that run's
// report (none when it could not be run): its sound, how its pictures were
// scanned and coded, and whether its input is read by seeking.
void take_probe_report(ClipPlan& plan, const std::optional<std::string>& report);

// The clip's plan from that report.
ClipPlan plan_probed_clip(const manifest::Clip& clip, std::uint64_t index,
                          const RenderProfile& profile, const std::optional<std::string>& report);

}  // namespace teska::render
