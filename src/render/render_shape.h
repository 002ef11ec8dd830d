#pragma once

#include <optional>

#include "platform/process.h"
#include "render/render_budget.h"
#include "render/render_job.h"
#include "render/render_profile.h"

namespace teska::render {

// How the probed timeline is encoded: the budget's choice, and when that is
// the single run, its command (handed the temporary file), built once and
// then run as it was measured.
struct RenderShape {
    RenderBudget budget;
    std::optional<platform::Command> single_run;
};

// Builds the single run's command over `timeline`, and decides from this
// machine's cores and memory, the chunk variables and whether that command
// fits execve's limits (only the probes' chains tell the graph's length).
RenderShape choose_shape(const RenderJob& job, const Timeline& timeline, unsigned cores);

}  // namespace teska::render
