#include "render/run_render.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/exit_status.h"
#include "cli/media_tools.h"
#include "events/event_types.h"
#include "json/value.h"
#include "platform/cancellation.h"
#include "platform/files.h"
#include "platform/owned_file.h"
#include "platform/private_directory.h"
#include "platform/process.h"
#include "platform/system_limits.h"
#include "render/argument_fit.h"
#include "render/chunked_render.h"
#include "render/clip_planning.h"
#include "render/encoder_command.h"
#include "render/encoder_log.h"
#include "render/encoder_runs.h"
#include "render/frame_check.h"
#include "render/join_check.h"
#include "render/messages.h"
#include "render/path_conflicts.h"
#include "render/prober_queries.h"
#include "render/publish.h"
#include "render/render_budget.h"
#include "render/render_job.h"
#include "render/render_profile.h"
#include "render/stop.h"

namespace teska::render {

namespace {

// The attempt's own directory beside the output, named after the temporary
// file so that a host sees which attempt it belongs to.
constexpr std::string_view PRIVATE_DIRECTORY_SUFFIX = ".private-";

// Why the temporary file could not be taken.
Stop claim_refused(const platform::OwnedFile::ClaimError& claim, std::string_view path) {
    using Failure = platform::OwnedFile::ClaimFailure;
    switch (claim.failure) {
        case Failure::Busy:
            return Stop::failed(CODE_RENDER_IN_PROGRESS, temp_busy_message(path));
        case Failure::NotRemovable:
            return Stop::failed(CODE_PUBLISH_FAILED,
                                temp_not_removable_message(path, os_error_message(claim.error)));
        case Failure::NotCreated:
            // A system limit is no fault of the destination.
            return Stop::failed(is_limit(claim.error) ? CODE_RENDER_FAILED : CODE_PUBLISH_FAILED,
                                temp_not_created_message(path, os_error_message(claim.error)));
        case Failure::Unsettled:
            break;
    }
    return Stop::failed(CODE_PUBLISH_FAILED, temp_unsettled_message(path));
}

// The one report of a render that did not publish.
int report(const Stop& stop, events::EventStream& events) {
    if (stop.kind == Stop::Kind::HostGone) return cli::STATUS_FAILED;
    if (stop.kind == Stop::Kind::Cancelled) {
        events.emit(events::EVENT_ERROR,
                    json::Object{{"code", CODE_RENDER_FAILED},
                                 {"message", cancelled_message(platform::cancel_signal())}});
        return cli::STATUS_FAILED;
    }
    json::Object payload{{"code", stop.code}, {"message", stop.message}};
    if (stop.clip_id) payload.insert("clip_id", *stop.clip_id);
    if (stop.frames) payload.insert("frames", *stop.frames);
    events.emit(events::EVENT_ERROR, std::move(payload));
    return cli::STATUS_FAILED;
}

// The one report of a render that has its temporary file: the file goes
// first unless the stop keeps it, so that what the host finds on disk after
// the terminal event is already final.
int finish(const Stop& stop, platform::OwnedFile& temp, events::EventStream& events) {
    if (stop.keeps_temp_file) {
        temp.keep();
    } else {
        temp.remove();
    }
    return report(stop, events);
}

// The same once the attempt's private directory exists: it goes first.
int finish(const Stop& stop, platform::OwnedFile& temp, platform::PrivateDirectory& own,
           events::EventStream& events) {
    own.remove();
    return finish(stop, temp, events);
}

BudgetInputs budget_inputs(const manifest::Manifest& manifest, const RenderProfile& profile) {
    BudgetInputs inputs;
    inputs.clips = manifest.clips.size();
    inputs.frames = timeline_frames(manifest.clips, profile);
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

// The shape as far as it can be told before the audio probes: chunks when
// the budget asks for them or the single run's arguments cannot fit whatever
// the probes say.
RenderBudget shape_before_probes(const RenderJob& job, BudgetInputs& inputs) {
    RenderBudget budget = decide_render_budget(inputs);
    if (budget.chunked) return budget;
    auto silent = std::get<std::vector<ClipPlan>>(
        plan_clips(job.manifest, job.profile, AudioProbes::Skip, 1));
    if (single_run_argument_fit(job.encoder, job.profile, silent, job.manifest.subtitles,
                                job.written) == ArgumentFit::DoesNotFit) {
        inputs.single_run_fits = false;
        budget = decide_render_budget(inputs);
    }
    return budget;
}

// The render's shape once the probes have answered, with the single run's
// command when it is the single run.
struct RenderShape {
    RenderBudget budget;
    std::optional<platform::Command> single_run;
};

RenderShape build_shape(const RenderJob& job, const std::vector<ClipPlan>& plans,
                        BudgetInputs& inputs, RenderBudget budget) {
    if (budget.chunked) return RenderShape{budget, std::nullopt};
    platform::Command command =
        build_encoder_command(job.encoder, job.profile, plans, job.manifest.subtitles, job.written);
    command.descriptors = {job.temp.fd()};
    if (command_fits(command)) return RenderShape{budget, std::move(command)};
    // Only the probes could tell: the audio chains made the graph too long.
    inputs.single_run_fits = false;
    return RenderShape{decide_render_budget(inputs), std::nullopt};
}

std::optional<Stop> encode(const RenderJob& job, const std::vector<ClipPlan>& plans,
                           RenderShape& shape, CheckedParts& checked) {
    if (!shape.single_run) return encode_in_chunks(job, plans, shape.budget, checked);
    std::vector<EncoderJob> jobs;
    jobs.push_back(EncoderJob{std::move(*shape.single_run), std::nullopt});
    const EncoderRunSetup setup{1, platform::InputMode::Inherit, ProgressCount::AsReported,
                                job.manifest.expected_frames};
    return run_encoders(std::move(jobs), setup, {}, job.events, job.log);
}

// The finished file's count. Nothing else runs by now: a decode uses every
// core (one thread took longer than the encode of a long timeline). The
// chunks' checks decoded every frame already; their join is checked against
// what they read, without decoding it again.
std::variant<FrameCount, Stop> final_count(const RenderJob& job, const RenderShape& shape,
                                           const CheckedParts& checked) {
    if (shape.single_run) return count_video_frames(job.temp.fd(), CountThreads::AllCores);
    return check_joined_video(job.temp.fd(), checked, job.manifest.expected_frames);
}

// Everything from the sound checks to the "done" line, with the temporary
// file owned: plan, choose the shape, build, encode, count, publish.
std::optional<Stop> render_into(const RenderJob& job) {
    // A timeline without a single frame can only end as a file without
    // video, which is never published: it ends so at once, before any tool.
    if (timeline_frames(job.manifest.clips, job.profile) == 0) {
        return check_output_frames(FrameCount{std::nullopt, true, std::nullopt},
                                   job.manifest.expected_frames);
    }
    BudgetInputs inputs = budget_inputs(job.manifest, job.profile);
    RenderBudget budget = shape_before_probes(job, inputs);
    auto planned = plan_clips(job.manifest, job.profile, AudioProbes::Run, inputs.cores);
    if (Stop* stop = std::get_if<Stop>(&planned)) return std::move(*stop);
    const std::vector<ClipPlan>& plans = std::get<std::vector<ClipPlan>>(planned);
    RenderShape shape = build_shape(job, plans, inputs, budget);
    CheckedParts checked;
    if (auto stop = encode(job, plans, shape, checked)) return stop;
    if (platform::cancelled()) return Stop::cancelled();
    auto count = final_count(job, shape, checked);
    // A count cut short by the signal must not let the file through.
    if (platform::cancelled()) return Stop::cancelled();
    if (Stop* stop = std::get_if<Stop>(&count)) return std::move(*stop);
    return publish_output(job.temp, job.own, job.output_path, std::get<FrameCount>(count),
                          job.manifest.expected_frames, job.events);
}

}  // namespace

std::optional<Stop> refuse_placeholders(const manifest::Manifest& manifest) {
    if (manifest.preview) return std::nullopt;
    for (const manifest::Clip& clip : manifest.clips) {
        if (clip.source) continue;
        Stop stop = Stop::failed(CODE_MISSING_SOURCE, placeholder_refused_message(clip.clip_id));
        stop.clip_id = clip.clip_id;
        return stop;
    }
    return std::nullopt;
}

std::variant<Attempt, Stop> begin_attempt(const manifest::Manifest& manifest,
                                          std::string_view output_path) {
    if (auto stop = refuse_placeholders(manifest)) return std::move(*stop);
    const std::string temp_path = temp_output_path(output_path, manifest.render_id);
    if (auto stop = paths_in_conflict(manifest, output_path, temp_path)) return std::move(*stop);
    if (platform::cancelled()) return Stop::cancelled();
    // A directory that cannot be made shows up as the temporary file that
    // cannot be created in it.
    (void)platform::create_directories(platform::parent_directory(output_path));
    auto claimed = platform::OwnedFile::claim(temp_path);
    if (auto* refused = std::get_if<platform::OwnedFile::ClaimError>(&claimed)) {
        return claim_refused(*refused, temp_path);
    }
    platform::OwnedFile& temp = std::get<platform::OwnedFile>(claimed);
    const std::string prefix = temp_path + std::string(PRIVATE_DIRECTORY_SUFFIX);
    auto made = platform::PrivateDirectory::create(prefix);
    if (auto* error = std::get_if<platform::OsError>(&made)) {
        temp.remove();
        return Stop::failed(is_limit(*error) ? CODE_RENDER_FAILED : CODE_PUBLISH_FAILED,
                            private_directory_message(prefix, os_error_message(*error)));
    }
    return Attempt{std::move(temp), std::move(std::get<platform::PrivateDirectory>(made))};
}

int report_stop(const Stop& stop, events::EventStream& events) { return report(stop, events); }

int finish_attempt(const Stop& stop, Attempt& attempt, events::EventStream& events) {
    return finish(stop, attempt.temp, attempt.own, events);
}

int run_render(const manifest::Manifest& manifest, std::string_view output_path,
               events::EventStream& events) {
    platform::install_cancel_handlers();
    RenderProfile profile = read_render_profile(manifest.profile);
    auto begun = begin_attempt(manifest, output_path);
    if (auto* stop = std::get_if<Stop>(&begun)) return report(*stop, events);
    Attempt& attempt = std::get<Attempt>(begun);
    const std::string encoder = cli::MediaTools::encoder_path();
    // The tools write the temporary file through the worker's own
    // descriptor: a name swapped in the shared directory changes nothing.
    const std::string written = platform::handed_descriptor_path(0);
    EncoderLog log = EncoderLog::from_environment();
    const RenderJob job{manifest,    profile, encoder, output_path, attempt.temp,
                        attempt.own, written, events,  log};
    if (auto stop = render_into(job)) return finish_attempt(*stop, attempt, events);
    return cli::STATUS_OK;
}

}  // namespace teska::render
