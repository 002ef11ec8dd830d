#include "render/run_render.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/media_tools.h"
#include "json/value.h"
#include "platform/cancellation.h"
#include "platform/files.h"
#include "platform/system_limits.h"
#include "render/chunked_render.h"
#include "render/encoder_command.h"
#include "render/render_budget.h"
#include "render/messages.h"
#include "render/publish.h"
#include "render/render_profile.h"
#include "render/run_encoder.h"
#include "render/stop.h"

namespace teska::render {

namespace {

bool cancelled() { return platform::cancel_signal() != 0; }

// The one report of a render that did not publish.
int report(const Stop& stop, events::EventStream& events) {
    if (stop.kind == Stop::Kind::HostGone) return STATUS_FAILED;
    json::Object payload;
    if (stop.kind == Stop::Kind::Cancelled) {
        payload.insert("code", json::Value(CODE_RENDER_FAILED));
        payload.insert("message", json::Value(cancelled_message(platform::cancel_signal())));
    } else {
        payload.insert("code", json::Value(stop.code));
        payload.insert("message", json::Value(stop.message));
        if (stop.clip_id) payload.insert("clip_id", json::Value(*stop.clip_id));
        if (stop.frames) payload.insert("frames", json::Value(*stop.frames));
    }
    (void)events.emit(EVENT_ERROR, json::Value(std::move(payload)));
    return STATUS_FAILED;
}

// A cancellation once the encoder has been started: its file goes too.
int report_cancelled_after_encoder(std::string_view temp_path, events::EventStream& events) {
    (void)platform::remove_file(temp_path);
    return report(Stop::cancelled(), events);
}

BudgetInputs budget_inputs(const manifest::Manifest& manifest, const RenderProfile& profile) {
    BudgetInputs inputs;
    inputs.clips = manifest.clips.size();
    inputs.width = profile.width;
    inputs.height = profile.height;
    inputs.cores = platform::usable_cores();
    inputs.memory_available = platform::memory_available();
    auto variable = [](const char* name) -> std::optional<std::string_view> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string_view(value);
    };
    inputs.chunk_clips_variable = variable("TESKA_CHUNK_CLIPS");
    inputs.chunk_jobs_variable = variable("TESKA_CHUNK_JOBS");
    return inputs;
}

int finish_chunked(const manifest::Manifest& manifest, std::string_view output_path,
                   const RenderProfile& profile, const std::string& encoder,
                   const std::vector<ClipPlan>& plans, const RenderBudget& budget,
                   events::EventStream& events) {
    if (auto stop =
            run_chunked_render(manifest, output_path, profile, encoder, plans, budget, events)) {
        return report(*stop, events);
    }
    return STATUS_DONE;
}

}  // namespace

int run_render(const manifest::Manifest& manifest, std::string_view output_path,
               events::EventStream& events) {
    platform::install_cancel_handlers();
    RenderProfile profile = read_render_profile(manifest.profile);

    if (!manifest.preview) {
        for (const manifest::Clip& clip : manifest.clips) {
            if (clip.source) continue;
            Stop stop =
                Stop::failed(CODE_MISSING_SOURCE, placeholder_refused_message(clip.clip_id));
            stop.clip_id = clip.clip_id;
            return report(stop, events);
        }
    }

    std::string encoder = cli::MediaTools::encoder_path();
    BudgetInputs inputs = budget_inputs(manifest, profile);
    RenderBudget budget = decide_render_budget(inputs);
    std::vector<ClipPlan> plans;
    plans.reserve(manifest.clips.size());
    if (!budget.chunked) {
        for (const manifest::Clip& clip : manifest.clips) {
            plans.push_back(plan_clip(clip, plans.size(), profile, false));
        }
        ArgumentFit fit = single_run_argument_fit(encoder, profile, plans, manifest.subtitles,
                                                  manifest.render_id, output_path);
        plans.clear();
        if (fit == ArgumentFit::DoesNotFit) {
            inputs.single_run_fits = false;
            budget = decide_render_budget(inputs);
        }
    }
    if (budget.chunked) {
        auto planned = plan_clips_concurrently(manifest, profile, inputs.cores);
        if (!planned) return report(Stop::cancelled(), events);
        return finish_chunked(manifest, output_path, profile, encoder, *planned, budget, events);
    }

    for (const manifest::Clip& clip : manifest.clips) {
        bool has_audio = false;
        if (clip.source) {
            if (cancelled()) return report(Stop::cancelled(), events);
            has_audio = probe_has_audio(*clip.source);
            if (cancelled()) return report(Stop::cancelled(), events);
        }
        plans.push_back(plan_clip(clip, plans.size(), profile, has_audio));
    }

    platform::Command command = build_encoder_command(
        encoder, profile, plans, manifest.subtitles, manifest.render_id, output_path);
    if (!command_fits(command)) {
        // Only the probes could tell: the audio chains made the graph too long.
        inputs.single_run_fits = false;
        budget = decide_render_budget(inputs);
        return finish_chunked(manifest, output_path, profile, encoder, plans, budget, events);
    }
    std::string temp_path = temp_output_path(output_path, manifest.render_id);
    if (auto stop =
            run_encoder(command, temp_path, output_path, manifest.expected_frames, events)) {
        return report(*stop, events);
    }

    if (cancelled()) return report_cancelled_after_encoder(temp_path, events);
    std::optional<std::uint64_t> frames = count_video_frames(temp_path);
    // A count cut short by the signal must not let the file through.
    if (cancelled()) return report_cancelled_after_encoder(temp_path, events);

    if (auto stop =
            publish_output(temp_path, output_path, frames, manifest.expected_frames, events)) {
        return report(*stop, events);
    }
    return STATUS_DONE;
}

}  // namespace teska::render
