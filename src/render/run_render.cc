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
#include "platform/system_limits.h"
#include "render/chunked_render.h"
#include "render/encoder_command.h"
#include "render/messages.h"
#include "render/part_files.h"
#include "render/prober_queries.h"
#include "render/publish.h"
#include "render/render_budget.h"
#include "render/render_profile.h"
#include "render/run_encoder.h"
#include "render/stop.h"

namespace teska::render {

namespace {

bool cancelled() { return platform::cancel_signal() != 0; }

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

struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity&) const = default;
};

// The file a path names, following links (`follow`) or not.
std::optional<FileIdentity> identity(std::string_view path, bool follow) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    struct stat status;
    std::string p(path);
    int rc = follow ? ::stat(p.c_str(), &status) : ::lstat(p.c_str(), &status);
    if (rc != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
}

// Writing the output or the temporary file must never destroy what the
// render reads, whichever names the host gave them: paths are compared by
// the files they name, both the path itself and, for a link, its target.
std::optional<Stop> paths_in_conflict(const manifest::Manifest& manifest,
                                      std::string_view output_path, std::string_view temp_path) {
    struct Input {
        FileIdentity file;
        std::string what;
    };
    std::vector<Input> inputs;
    for (const manifest::Clip& clip : manifest.clips) {
        if (!clip.source) continue;
        if (auto file = identity(*clip.source, true)) {
            inputs.push_back({*file, source_of_clip(clip.clip_id)});
        }
    }
    if (manifest.subtitles) {
        if (auto file = identity(*manifest.subtitles, true)) {
            inputs.push_back({*file, std::string(SUBTITLE_FILE)});
        }
    }
    const std::pair<std::string_view, std::string_view> written[] = {{ROLE_OUTPUT, output_path},
                                                                     {ROLE_TEMP, temp_path}};
    for (const auto& [role, path] : written) {
        for (bool follow : {false, true}) {
            auto file = identity(path, follow);
            if (!file) continue;
            for (const Input& input : inputs) {
                if (input.file == *file) {
                    return Stop::failed(CODE_PUBLISH_FAILED,
                                        same_file_message(role, path, input.what));
                }
            }
        }
    }
    // A rename onto a device or a FIFO would replace it with a regular file;
    // a directory makes the rename fail, as it always has.
    struct stat status;
    if (output_path.find('\0') == std::string_view::npos &&
        ::lstat(std::string(output_path).c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
        !S_ISLNK(status.st_mode) && !S_ISDIR(status.st_mode)) {
        return Stop::failed(CODE_PUBLISH_FAILED, output_not_a_file_message(output_path));
    }
    return std::nullopt;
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

int render_chunked(platform::OwnedFile& temp, const manifest::Manifest& manifest,
                   std::string_view output_path, const RenderProfile& profile,
                   const std::string& encoder, const std::vector<ClipPlan>& plans,
                   const RenderBudget& budget, events::EventStream& events) {
    if (auto stop = run_chunked_render(temp, manifest, output_path, profile, encoder, plans, budget,
                                       events)) {
        return finish(*stop, temp, events);
    }
    return cli::STATUS_OK;
}

// Everything from the sound checks to the "done" line, with the temporary
// file owned.
int render_into(platform::OwnedFile& temp, const manifest::Manifest& manifest,
                const RenderProfile& profile, std::string_view output_path,
                events::EventStream& events) {
    // A timeline without a single frame can only end as a file without
    // video, which is never published: it ends so at once, before any tool.
    if (timeline_frames(manifest.clips, profile) == 0) {
        return finish(*refuse_by_count(FrameCount{std::nullopt, true}, manifest.expected_frames),
                      temp, events);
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
        ArgumentFit fit =
            single_run_argument_fit(encoder, profile, plans, manifest.subtitles, temp.path());
        plans.clear();
        if (fit == ArgumentFit::DoesNotFit) {
            inputs.single_run_fits = false;
            budget = decide_render_budget(inputs);
        }
    }
    if (budget.chunked) {
        auto planned = plan_clips_concurrently(manifest, profile, inputs.cores);
        if (!planned) return finish(Stop::cancelled(), temp, events);
        return render_chunked(temp, manifest, output_path, profile, encoder, *planned, budget,
                              events);
    }

    for (const manifest::Clip& clip : manifest.clips) {
        SourceFacts facts;
        if (clip.source) {
            if (cancelled()) return finish(Stop::cancelled(), temp, events);
            facts = probe_source(*clip.source);
            if (cancelled()) return finish(Stop::cancelled(), temp, events);
        }
        plans.push_back(plan_clip(clip, plans.size(), profile, facts, timeline_end(plans)));
    }

    platform::Command command =
        build_encoder_command(encoder, profile, plans, manifest.subtitles, temp.path());
    if (!command_fits(command)) {
        // Only the probes could tell: the audio chains made the graph too long.
        inputs.single_run_fits = false;
        budget = decide_render_budget(inputs);
        return render_chunked(temp, manifest, output_path, profile, encoder, plans, budget, events);
    }
    if (auto stop = run_encoder(command, manifest.expected_frames, events)) {
        return finish(*stop, temp, events);
    }

    if (cancelled()) return finish(Stop::cancelled(), temp, events);
    FrameCount count = count_video_frames(temp.path());
    // A count cut short by the signal must not let the file through.
    if (cancelled()) return finish(Stop::cancelled(), temp, events);

    if (auto stop = publish_output(temp, output_path, count, manifest.expected_frames, events)) {
        return finish(*stop, temp, events);
    }
    return cli::STATUS_OK;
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

    const std::string temp_path = temp_output_path(output_path, manifest.render_id);
    if (auto stop = paths_in_conflict(manifest, output_path, temp_path)) {
        return report(*stop, events);
    }
    if (cancelled()) return report(Stop::cancelled(), events);
    // A directory that cannot be made shows up as the temporary file that
    // cannot be created in it.
    (void)platform::create_directories(platform::parent_directory(output_path));
    auto claimed = platform::OwnedFile::claim(temp_path);
    if (auto* refused = std::get_if<platform::OwnedFile::ClaimError>(&claimed)) {
        return report(claim_refused(*refused, temp_path), events);
    }
    return render_into(std::get<platform::OwnedFile>(claimed), manifest, profile, output_path,
                       events);
}

}  // namespace teska::render
