#include "render/run_render.h"

#include <sys/stat.h>

#include <cstdint>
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
#include "render/render_job.h"
#include "render/render_profile.h"
#include "render/render_shape.h"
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

// Everything from the sound checks to the "done" line, with the temporary
// file owned: plan, choose the shape, build, encode, count, publish.
std::optional<Stop> render_into(const RenderJob& job) {
    const std::optional<std::uint64_t> expected = job.manifest.expected_frames;
    Timeline timeline = plan_timeline(job.manifest.clips, job.profile);
    // A timeline without a single frame can only end as a file without
    // video, which is never published: it ends so at once, before any tool.
    if (timeline.frames == 0) return no_video_stop(expected);
    const unsigned cores = platform::usable_cores();
    if (auto stop = probe_sources(job.manifest, timeline, cores)) return stop;
    RenderShape shape = choose_shape(job, timeline, cores);
    const bool single_run = shape.single_run.has_value();
    CheckedParts checked;
    std::optional<Stop> stop;
    if (single_run) {
        std::vector<EncoderJob> single;
        single.push_back(EncoderJob{std::move(*shape.single_run), std::nullopt});
        const EncoderRunSetup setup{1, platform::InputMode::Inherit, ProgressCount::AsReported,
                                    expected};
        stop = run_encoders(std::move(single), setup, {}, job.events, job.log);
    } else {
        stop = encode_in_chunks(job, timeline.plans, shape.budget, checked);
    }
    if (stop) return stop;
    if (platform::cancelled()) return Stop::cancelled();
    auto count = final_count(job.temp.fd(), single_run, checked, expected);
    // A count cut short by the signal must not let the file through.
    if (platform::cancelled()) return Stop::cancelled();
    if (Stop* refused = std::get_if<Stop>(&count)) return std::move(*refused);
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
