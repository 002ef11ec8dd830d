#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "render/chunked_command.h"
#include "render/render_budget.h"
#include "render/render_profile.h"
#include "render/stop.h"

namespace teska::render {

// The whole timeline's chunks, cut as the one-process chunked render cuts
// them (`chunk_clips_variable` is TESKA_CHUNK_CLIPS; unset, the profile's
// default), so that every task
// of one render, and the join, agree on every chunk's clips, frames and
// place without asking each other. The clips are planned without their
// sound: where a chunk starts and how long its sound lasts do not depend on
// it.
struct FarmTimeline {
    RenderProfile profile;
    std::vector<ClipPlan> plans;
    RenderBudget budget;
    std::vector<Chunk> chunks;
};
FarmTimeline farm_timeline(const manifest::Manifest& manifest,
                           std::optional<std::string_view> chunk_clips_variable);
// The same with TESKA_CHUNK_CLIPS read from the environment.
FarmTimeline farm_timeline(const manifest::Manifest& manifest);

// What chunk `k` is made from, as a short text: its graph (windows, picture
// and sound lengths, subtitles on the timeline's clock), its sources, its
// place among the chunks. A part made from anything else does not join.
std::string chunk_fingerprint(const manifest::Manifest& manifest, const FarmTimeline& timeline,
                              std::size_t k);

}  // namespace teska::render
