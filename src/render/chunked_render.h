#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_stream.h"
#include "manifest/manifest.h"
#include "platform/owned_file.h"
#include "platform/private_directory.h"
#include "render/render_budget.h"
#include "render/render_profile.h"
#include "render/stop.h"

namespace teska::render {

// Every clip's plan, the audio probes run `jobs` at a time; results in clip
// order. Gives none when a cancel signal arrived meanwhile.
std::optional<std::vector<ClipPlan>> plan_clips_concurrently(const manifest::Manifest& manifest,
                                                             const RenderProfile& profile,
                                                             unsigned jobs);

// Renders the planned timeline in chunks of budget.chunk_clips clips,
// budget.jobs at a time, checks each chunk's frames, joins them into the
// temporary file, counts its frames and publishes it. The parts, graphs and
// lists are made in the attempt's private directory `own`, which every tool
// reaches through its descriptor; the caller removes `own`, and removes or
// keeps `temp` as the stop says. Returns nothing once "done" is written.
std::optional<Stop> run_chunked_render(platform::OwnedFile& temp, platform::PrivateDirectory& own,
                                       const manifest::Manifest& manifest,
                                       std::string_view output_path, const RenderProfile& profile,
                                       const std::string& encoder,
                                       const std::vector<ClipPlan>& plans,
                                       const RenderBudget& budget, events::EventStream& events);

}  // namespace teska::render
