/*
 * Turns the separately made chunks of one render into its output, with two steps around that:
 * reporting how the timeline is cut, and discarding the parts. In run_join, take_kept_parts checks
 * the chunks' files against the manifest's timeline and holds them open; join_into then links them
 * into the attempt's private directory, runs one encoder over a video and an audio list, counts
 * the frames and publishes. Failures travel up as Stop values, which the public functions turn
 * into events and an exit status. The chunk count used for checking and removing is derived from
 * the manifest on each call, so the steps of one render must be given the same manifest.
 */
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
#include "platform/private_directory.h"
#include "platform/process.h"
#include "render/chunked_command.h"
#include "render/encoder_log.h"
#include "render/encoder_runs.h"
#include "render/farm_parts.h"
#include "render/farm_timeline.h"
#include "render/messages.h"
#include "render/prober_queries.h"
#include "render/publish.h"
#include "render/render_budget.h"
#include "render/run_render.h"

namespace teska::render {

namespace {

// MustExist keeps both callers from creating the directory: a join or a drop without parts finds
// nothing instead of leaving a new empty directory behind.
std::variant<PartsDirectory, Stop> existing_parts(const manifest::Manifest& manifest,
                                                  std::string_view output_path) {
    return PartsDirectory::open(parts_directory_path(output_path, manifest.render_id),
                                PartsDirectory::Open::MustExist);
}

// What chunk k's record must say if it was made from this manifest and this cut. The two stamps
// stay empty because check_kept_part does not compare them; it holds the record's own stamps
// against the files.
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
        // The failure file is looked at before the record of success, so a chunk that has both
        // counts as failed. A failure text that cannot be read, or that names another chunk, is
        // passed over and the chunk is judged by its parts.
        if (auto text = dir.read_small_file(names.failure)) {
            if (auto failure = read_failure(*text); failure && failure->chunk == k) {
                return Stop::failed(CODE_RENDER_FAILED,
                                    chunk_failed_message(k, failure->code, failure->message));
            }
        }
        auto checked = check_kept_part(dir, names, expected_record(manifest, timeline, k));
        if (auto* why = std::get_if<std::string_view>(&checked)) {
            // Only the first refusal is remembered, and the loop goes on because a later chunk may
            // hold a failure, which outranks it. With chunk 0 missing and chunk 2 failed, the
            // message names chunk 2; with chunks 0 and 1 both missing, it names chunk 0.
            if (!first_refusal) {
                first_refusal = Stop::failed(CODE_RENDER_FAILED, chunk_not_done_message(k, *why));
            }
            continue;
        }
        kept.push_back(std::move(std::get<KeptPart>(checked)));
    }
    // Past this point no chunk was skipped, so kept[k] belongs to chunk k; link_parts relies on
    // that when it derives names and durations from the index.
    if (first_refusal) return std::move(*first_refusal);
    return kept;
}

// Writes one of the join's lists into the attempt's private directory.
std::optional<Stop> write_list(const platform::PrivateDirectory& own, std::string_view name,
                               const std::string& content) {
    if (auto error = own.write_file(name, content)) {
        return Stop::failed(
            is_limit(*error) ? CODE_RENDER_FAILED : CODE_PUBLISH_FAILED,
            chunk_file_message(own.path() + "/" + std::string(name), os_error_message(*error)));
    }
    return std::nullopt;
}

// Gives the vouched-for parts names in the attempt's private directory,
// through the descriptors they were checked by, and writes the lists there:
// whatever happens to the names in the parts directory from now on, the
// join reads the files that passed.
std::optional<Stop> link_parts(const platform::PrivateDirectory& own, const FarmTimeline& timeline,
                               const std::vector<KeptPart>& kept) {
    // Bare file names for the two lists, in chunk order, which is the order in which the join
    // plays them.
    std::vector<std::string> videos;
    std::vector<std::string> audios;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        ChunkFiles names = chunk_files(k);
        // Each descriptor is paired with the name it is to get, so video and audio share one error
        // path. The first failed link ends the step; the links already made stay in the private
        // directory for the caller's cleanup.
        for (auto [fd, name] : {std::pair{kept[k].video.get(), &names.video},
                                std::pair{kept[k].audio.get(), &names.audio}}) {
            if (auto error = own.link_file(fd, *name)) {
                return Stop::failed(
                    is_limit(*error) ? CODE_RENDER_FAILED : CODE_PUBLISH_FAILED,
                    chunk_file_message(own.path() + "/" + *name, os_error_message(*error)));
            }
        }
        videos.push_back(names.video);
        audios.push_back(names.audio);
    }
    // The lists are written after the links, from the same names. The video list carries the
    // chunks' durations while the audio list leaves them out.
    if (auto stop = write_list(
            own, VIDEO_LIST,
            concat_list(videos, timeline.chunks, timeline.profile, ListDurations::Given))) {
        return stop;
    }
    return write_list(
        own, AUDIO_LIST,
        concat_list(audios, timeline.chunks, timeline.profile, ListDurations::Omitted));
}

std::optional<Stop> join_into(Attempt& attempt, const manifest::Manifest& manifest,
                              std::string_view output_path, const FarmTimeline& timeline,
                              const std::vector<KeptPart>& kept, events::EventStream& events) {
    if (auto stop = link_parts(attempt.own, timeline, kept)) return stop;
    if (platform::cancelled()) return Stop::cancelled();
    // The temporary file is the join's descriptor 4, after the directory.
    platform::Command join =
        build_join_command(cli::MediaTools::encoder_path(), in_private_directory(VIDEO_LIST),
                           in_private_directory(AUDIO_LIST), platform::handed_descriptor_path(1));
    // The order matters: handed_descriptor_path(1) above refers to the second entry here, the
    // temporary file, and the lists are reached through the first. Swapping them would point the
    // output path at the directory.
    join.descriptors = {attempt.own.fd(), attempt.temp.fd()};
    std::vector<EncoderJob> jobs;
    // No count command is given, so the empty check passed to run_encoders has nothing to judge;
    // the frames are counted below, from the finished file.
    jobs.push_back(EncoderJob{std::move(join), std::nullopt});
    const EncoderRunSetup setup{1, platform::InputMode::Empty, ProgressCount::None,
                                manifest.expected_frames};
    EncoderLog log = EncoderLog::from_environment();
    std::optional<Stop> stop = run_encoders(std::move(jobs), setup, {}, events, log);
    // run_encoders returns once its children have ended, so nothing reads the links or lists any
    // more. Clearing comes before the test of stop so that it happens after success and failure
    // alike.
    attempt.own.clear();
    if (stop) return stop;
    if (platform::cancelled()) return Stop::cancelled();
    FrameCount count = count_video_frames(attempt.temp.fd(), CountThreads::AllCores);
    // Cancellation is tested again before the count is judged, so a cancelled run ends as
    // cancelled whatever the count says, and its parts are kept.
    if (platform::cancelled()) return Stop::cancelled();
    return publish_output(attempt.temp, attempt.own, output_path, count, manifest.expected_frames,
                          events);
}

}  // namespace

// Uses the same farm_timeline as run_join, so the chunk count announced here is the number of
// chunks the join will ask for.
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
        // One refused chunk costs the whole set of parts, so the join must not start until the
        // chunk tasks have ended: run while chunk 3 is still being made, it would delete the
        // finished chunks 0 to 2.
        dir.remove_all(timeline.chunks.size());
        return report_stop(*stop, events);
    }
    auto begun = begin_attempt(manifest, output_path);
    // The parts are untouched on this path, so the join can be tried again once an attempt can
    // begin.
    if (auto* stop = std::get_if<Stop>(&begun)) return report_stop(*stop, events);
    Attempt& attempt = std::get<Attempt>(begun);
    // taken still owns the open descriptors during this call; link_parts needs them to name the
    // very files that were checked.
    auto stop = join_into(attempt, manifest, output_path, timeline,
                          std::get<std::vector<KeptPart>>(taken), events);
    if (!stop) {
        dir.remove_all(timeline.chunks.size());
        return cli::STATUS_OK;
    }
    // A stopped join may be run again; any other end gives the render up.
    if (stop->kind == Stop::Kind::Failed) dir.remove_all(timeline.chunks.size());
    return finish_attempt(*stop, attempt, events);
}

int drop_parts(const manifest::Manifest& manifest, std::string_view output_path,
               events::EventStream& events) {
    FarmTimeline timeline = farm_timeline(manifest);
    std::uint64_t removed = 0;
    std::string path = parts_directory_path(output_path, manifest.render_id);
    auto opened = existing_parts(manifest, output_path);
    if (auto* dir = std::get_if<PartsDirectory>(&opened)) {
        // Counts files, not the directory: four chunks that each left just a record, a video and
        // an audio file give 12. A directory that does not exist leaves the count at 0 and still
        // ends in "done", so dropping twice succeeds.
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
