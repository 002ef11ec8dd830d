#include "render/farm_join.h"

#include <string>
#include <variant>
#include <vector>

#include "cli/exit_status.h"
#include "cli/media_tools.h"
#include "events/event_types.h"
#include "json/value.h"
#include "platform/cancellation.h"
#include "platform/files.h"
#include "platform/owned_file.h"
#include "render/chunked_command.h"
#include "render/farm_parts.h"
#include "render/farm_timeline.h"
#include "render/messages.h"
#include "render/prober_queries.h"
#include "render/publish.h"
#include "render/render_budget.h"
#include "render/run_render.h"

namespace teska::render {

namespace {

constexpr std::string_view VIDEO_LIST = "video.ffconcat";
constexpr std::string_view AUDIO_LIST = "audio.ffconcat";

bool cancelled() { return platform::cancel_signal() != 0; }

std::variant<PartsDirectory, Stop> existing_parts(const manifest::Manifest& manifest,
                                                  std::string_view output_path) {
    return PartsDirectory::open(parts_directory_path(output_path, manifest.render_id),
                                PartsDirectory::Open::MustExist);
}

PartRecord expected_record(const manifest::Manifest& manifest, const FarmTimeline& timeline,
                           std::size_t k) {
    return PartRecord{chunk_fingerprint(manifest, timeline, k),
                      k,
                      timeline.chunks.size(),
                      timeline.chunks[k].frames,
                      {},
                      {}};
}

// Every chunk's kept parts, or why the join cannot have them: a chunk that
// failed comes first, for that is what ended the render, then the first one
// that is missing or not vouched for.
std::variant<std::vector<KeptPart>, Stop> take_kept_parts(const manifest::Manifest& manifest,
                                                          const FarmTimeline& timeline,
                                                          const PartsDirectory& dir) {
    std::vector<KeptPart> kept;
    std::optional<Stop> first_refusal;
    for (std::size_t k = 0; k < timeline.chunks.size(); ++k) {
        PartNames names = part_names(k);
        if (auto text = dir.read_small_file(names.failure)) {
            if (auto failure = read_failure(*text); failure && failure->chunk == k) {
                return Stop::failed(CODE_RENDER_FAILED,
                                    chunk_failed_message(k, failure->code, failure->message));
            }
        }
        auto checked = check_kept_part(dir, names, expected_record(manifest, timeline, k));
        if (auto* why = std::get_if<std::string_view>(&checked)) {
            if (!first_refusal) {
                first_refusal = Stop::failed(CODE_RENDER_FAILED, chunk_not_done_message(k, *why));
            }
            continue;
        }
        kept.push_back(std::move(std::get<KeptPart>(checked)));
    }
    if (first_refusal) return std::move(*first_refusal);
    return kept;
}

// The parts the join read are still the ones their records name.
bool still_vouched_for(const PartsDirectory& dir, const std::vector<KeptPart>& kept) {
    if (!dir.still_here()) return false;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        PartNames names = part_names(k);
        platform::UniqueFd video = dir.open_file(names.video);
        platform::UniqueFd audio = dir.open_file(names.audio);
        if (!video.valid() || !audio.valid() || stamp_of(video.get()) != kept[k].record.video ||
            stamp_of(audio.get()) != kept[k].record.audio) {
            return false;
        }
    }
    return true;
}

std::optional<Stop> join_into(platform::OwnedFile& temp, const manifest::Manifest& manifest,
                              std::string_view output_path, const FarmTimeline& timeline,
                              const PartsDirectory& dir, const std::vector<KeptPart>& kept,
                              events::EventStream& events) {
    std::vector<std::string> videos;
    std::vector<std::string> audios;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        videos.push_back(part_names(k).video);
        audios.push_back(part_names(k).audio);
    }
    for (auto [name, files, with_durations] :
         {std::tuple{VIDEO_LIST, &videos, true}, std::tuple{AUDIO_LIST, &audios, false}}) {
        std::string list = concat_list(*files, timeline.chunks, timeline.profile, with_durations);
        if (auto stop = dir.write_file_atomically(name, list)) return stop;
    }
    if (cancelled()) return Stop::cancelled();
    platform::Command join = build_join_command(
        cli::MediaTools::encoder_path(), dir.file(VIDEO_LIST), dir.file(AUDIO_LIST), temp.path());
    auto joined = platform::run_collect(join, platform::InputMode::Empty,
                                        platform::OutputMode::Null, platform::ErrorMode::Drop);
    if (cancelled()) return Stop::cancelled();
    if (auto* error = std::get_if<platform::OsError>(&joined)) {
        return Stop::failed(CODE_RENDER_FAILED, error->message);
    }
    const auto& status = std::get<platform::Collected>(joined).status;
    if (!status.success()) return Stop::failed(CODE_RENDER_FAILED, encoder_exit_message(status));
    if (!still_vouched_for(dir, kept)) {
        return Stop::failed(CODE_PUBLISH_FAILED, temp_replaced_message(dir.path()));
    }
    FrameCount count = count_video_frames(temp.path(), true);
    if (cancelled()) return Stop::cancelled();
    return publish_output(temp, output_path, count, manifest.expected_frames, events);
}

}  // namespace

int report_plan(const manifest::Manifest& manifest, events::EventStream& events) {
    FarmTimeline timeline = farm_timeline(manifest);
    events.emit(events::EVENT_VALIDATED,
                json::Object{{"stage", events::STAGE_VALIDATE},
                             {"clips", static_cast<std::uint64_t>(manifest.clips.size())},
                             {"frames_total", json::value_or_null(manifest.expected_frames)},
                             {"chunks", static_cast<std::uint64_t>(timeline.chunks.size())},
                             {"chunk_clips", timeline.budget.chunk_clips},
                             {"cpus_per_chunk", CORES_PER_CHUNK}});
    return cli::STATUS_OK;
}

int run_join(const manifest::Manifest& manifest, std::string_view output_path,
             events::EventStream& events) {
    FarmTimeline timeline = farm_timeline(manifest);
    if (auto stop = refuse_placeholders(manifest)) return report_stop(*stop, events);
    auto opened = existing_parts(manifest, output_path);
    if (auto* stop = std::get_if<Stop>(&opened)) return report_stop(*stop, events);
    const PartsDirectory& dir = std::get<PartsDirectory>(opened);
    auto taken = take_kept_parts(manifest, timeline, dir);
    if (auto* stop = std::get_if<Stop>(&taken)) {
        dir.remove_all(timeline.chunks.size());
        return report_stop(*stop, events);
    }
    auto claimed = claim_temp_file(manifest, output_path);
    if (auto* stop = std::get_if<Stop>(&claimed)) return report_stop(*stop, events);
    platform::OwnedFile& temp = std::get<platform::OwnedFile>(claimed);
    auto stop = join_into(temp, manifest, output_path, timeline, dir,
                          std::get<std::vector<KeptPart>>(taken), events);
    if (!stop) {
        dir.remove_all(timeline.chunks.size());
        return cli::STATUS_OK;
    }
    // A stopped join may be run again; any other end gives the render up.
    if (stop->kind == Stop::Kind::Failed) dir.remove_all(timeline.chunks.size());
    return finish_with_temp_file(*stop, temp, events);
}

int drop_parts(const manifest::Manifest& manifest, std::string_view output_path,
               events::EventStream& events) {
    FarmTimeline timeline = farm_timeline(manifest);
    std::uint64_t removed = 0;
    std::string path = parts_directory_path(output_path, manifest.render_id);
    auto opened = existing_parts(manifest, output_path);
    if (auto* dir = std::get_if<PartsDirectory>(&opened)) {
        removed = dir->remove_all(timeline.chunks.size());
    } else if (platform::path_exists(path)) {
        // Whatever stands there is not this render's own directory: not ours to empty.
        return report_stop(std::get<Stop>(opened), events);
    }
    if (!events.emit(events::EVENT_DONE,
                     json::Object{{"stage", events::STAGE_RENDER}, {"parts_removed", removed}})) {
        return cli::STATUS_FAILED;
    }
    return cli::STATUS_OK;
}

}  // namespace teska::render
