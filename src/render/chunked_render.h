#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_stream.h"
#include "manifest/manifest.h"
#include "platform/owned_file.h"
#include "render/render_budget.h"
#include "render/render_profile.h"
#include "render/stop.h"

namespace teska::render {

// Renders the planned timeline in chunks of budget.chunk_clips clips,
// budget.jobs at a time, checks each chunk's frames, joins them into the
// temporary file, counts its frames and publishes it. Returns nothing once
// "done" is written; every part file is gone when it returns, and the caller
// removes or keeps `temp` as the stop says.
std::optional<Stop> run_chunked_render(platform::OwnedFile& temp,
                                       const manifest::Manifest& manifest,
                                       std::string_view output_path, const RenderProfile& profile,
                                       const std::string& encoder,
                                       const std::vector<ClipPlan>& plans,
                                       const RenderBudget& budget, events::EventStream& events);

}  // namespace teska::render
