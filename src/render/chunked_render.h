#pragma once

#include <optional>
#include <vector>

#include "render/join_check.h"
#include "render/render_budget.h"
#include "render/render_job.h"
#include "render/render_profile.h"
#include "render/stop.h"

namespace teska::render {

// Encodes the planned timeline in chunks of budget.chunk_clips clips,
// budget.jobs at a time, checks each chunk's frames and joins the chunks
// into the temporary file. The parts, graphs and lists are made in the
// attempt's private directory, which every tool reaches through its
// descriptor; once the join has run they are gone. Nothing when the
// temporary file holds the joined timeline; `checked` then holds what each
// part's check saw, for the joined file's own check.
std::optional<Stop> encode_in_chunks(const RenderJob& job, const std::vector<ClipPlan>& plans,
                                     const RenderBudget& budget, CheckedParts& checked);

}  // namespace teska::render
