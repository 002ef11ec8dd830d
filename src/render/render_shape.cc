#include "render/render_shape.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/system_limits.h"
#include "render/argument_fit.h"
#include "render/encoder_command.h"

namespace teska::render {

namespace {

std::optional<std::string_view> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

RenderShape choose_shape(const RenderJob& job, const Timeline& timeline, unsigned cores) {
    // Built even where chunks win: the command itself is the one exact
    // measure of whether the single run can start, and it costs milliseconds
    // beside the probes that came before it.
    platform::Command command = build_encoder_command(job.encoder, job.profile, timeline,
                                                      job.manifest.subtitles, job.written);
    command.descriptors = {job.temp.fd()};
    BudgetInputs inputs;
    inputs.clips = timeline.plans.size();
    inputs.frames = timeline.frames;
    inputs.width = job.profile.width;
    inputs.height = job.profile.height;
    inputs.cores = cores;
    inputs.memory_available = platform::memory_available();
    inputs.single_run_fits = command_fits(command);
    inputs.sound_read_apart = std::any_of(timeline.plans.begin(), timeline.plans.end(),
                                          [](const ClipPlan& plan) { return plan.sound_apart; });
    inputs.chunk_clips_variable = variable("TESKA_CHUNK_CLIPS");
    inputs.chunk_jobs_variable = variable("TESKA_CHUNK_JOBS");
    RenderBudget budget = decide_render_budget(inputs);
    if (budget.chunked) return RenderShape{budget, std::nullopt};
    return RenderShape{budget, std::move(command)};
}

}  // namespace teska::render
