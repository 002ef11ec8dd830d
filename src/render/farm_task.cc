#include "render/farm_task.h"

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "cli/exit_status.h"
#include "cli/media_tools.h"
#include "events/event_types.h"
#include "json/value.h"
#include "platform/cancellation.h"
#include "platform/child_pool.h"
#include "platform/files.h"
#include "platform/owned_file.h"
#include "platform/system_limits.h"
#include "platform/utf8.h"
#include "render/chunked_command.h"
#include "render/encoder_command.h"
#include "render/farm_join.h"
#include "render/farm_parts.h"
#include "render/farm_timeline.h"
#include "render/messages.h"
#include "render/part_files.h"
#include "render/prober_queries.h"
#include "render/publish.h"
#include "render/render_budget.h"
#include "render/run_encoder.h"
#include "render/run_render.h"

namespace teska::render {

namespace {

bool cancelled() { return platform::cancel_signal() != 0; }

// A chunk's attempt files, owned until its check passed.
struct AttemptFiles {
    std::optional<platform::OwnedFile> video;
    std::optional<platform::OwnedFile> audio;
    std::optional<platform::OwnedFile> graph;
};

std::optional<Stop> claim_into(std::optional<platform::OwnedFile>& slot, const std::string& path) {
    auto claimed = platform::OwnedFile::claim(path);
    if (auto* refused = std::get_if<platform::OwnedFile::ClaimError>(&claimed)) {
        return claim_refused(*refused, path);
    }
    slot.emplace(std::move(std::get<platform::OwnedFile>(claimed)));
    return std::nullopt;
}

// The chunk's clips planned with what the audio probes say, the others as
// they are; the probes run side by side on the task's cores.
std::optional<std::vector<ClipPlan>> plan_chunk_sound(const manifest::Manifest& manifest,
                                                      const FarmTimeline& timeline,
                                                      const Chunk& chunk) {
    std::vector<platform::Command> probes;
    for (std::size_t i = chunk.first; i < chunk.first + chunk.count; ++i) {
        const manifest::Clip& clip = manifest.clips[i];
        if (clip.source) probes.push_back(audio_probe_command(*clip.source));
    }
    std::vector<platform::Finished> results =
        platform::run_all_collecting(probes, platform::usable_cores());
    if (cancelled()) return std::nullopt;
    std::vector<ClipPlan> plans = timeline.plans;
    std::size_t probed = 0;
    for (std::size_t i = chunk.first; i < chunk.first + chunk.count; ++i) {
        const manifest::Clip& clip = manifest.clips[i];
        bool has_audio = false;
        if (clip.source) {
            const platform::Finished& probe = results[probed++];
            has_audio =
                probe.end.ran() && lists_audio_stream(platform::decode_utf8_lossy(probe.out));
        }
        plans[i] = plan_clip(clip, i, timeline.profile, has_audio);
    }
    return plans;
}

// Encodes the chunk into the attempt files and counts their frames.
std::optional<Stop> encode_chunk(const manifest::Manifest& manifest, const FarmTimeline& timeline,
                                 const Chunk& chunk, const PartsDirectory& dir,
                                 const PartNames& names, AttemptFiles& files,
                                 events::EventStream& events) {
    for (auto [slot, name] :
         {std::pair{&files.video, &names.video_temp}, std::pair{&files.audio, &names.audio_temp}}) {
        if (auto stop = claim_into(*slot, dir.file(*name))) return stop;
    }
    auto plans = plan_chunk_sound(manifest, timeline, chunk);
    if (!plans) return Stop::cancelled();
    ChunkFiles paths{files.video->path(), files.audio->path(), dir.file(names.graph_temp)};
    std::string encoder = cli::MediaTools::encoder_path();
    unsigned threads = chunk_encoder_threads(platform::usable_cores());
    FilterGraph graph = chunk_graph(timeline.profile, *plans, chunk, manifest.subtitles);
    platform::Command command = build_chunk_command(encoder, timeline.profile, *plans, chunk, graph,
                                                    GraphPlacement::Argument, paths, threads);
    if (!command_fits(command)) {
        if (auto stop = claim_into(files.graph, paths.graph)) return stop;
        if (!platform::write_all(files.graph->fd(), graph.graph.data(), graph.graph.size())) {
            return Stop::failed(CODE_PUBLISH_FAILED,
                                temp_not_created_message(
                                    paths.graph, platform::OsError::from_errno(errno).message));
        }
        command = build_chunk_command(encoder, timeline.profile, *plans, chunk, graph,
                                      GraphPlacement::File, paths, threads);
    }
    if (auto stop = run_encoder(command, chunk.frames, events)) return stop;
    if (cancelled()) return Stop::cancelled();
    FrameCount count = count_video_frames(paths.video);
    if (cancelled()) return Stop::cancelled();
    std::uint64_t counted = count.frames.value_or(0);
    if (counted != chunk.frames) {
        Stop stop =
            Stop::failed(CODE_QC_FRAME_MISMATCH, frame_mismatch_message(counted, chunk.frames));
        stop.frames = counted;
        return stop;
    }
    return std::nullopt;
}

// Moves the checked attempt files onto the part names and writes their
// record last, so that a record always names the parts it was made for.
std::optional<Stop> keep_parts(const PartsDirectory& dir, const PartNames& names,
                               AttemptFiles& files, PartRecord record) {
    platform::CancelSignalsBlocked blocked;
    if (cancelled()) return Stop::cancelled();
    for (platform::OwnedFile* file : {&*files.video, &*files.audio}) {
        if (auto error = file->sync()) return Stop::failed(CODE_PUBLISH_FAILED, error->message);
        if (!file->still_owned()) {
            return Stop::failed(CODE_PUBLISH_FAILED, temp_replaced_message(file->path()));
        }
    }
    auto video = stamp_of(files.video->fd());
    auto audio = stamp_of(files.audio->fd());
    if (!video || !audio) {
        return Stop::failed(CODE_PUBLISH_FAILED, temp_replaced_message(files.video->path()));
    }
    record.video = *video;
    record.audio = *audio;
    for (auto [file, name] :
         {std::pair{&*files.video, &names.video}, std::pair{&*files.audio, &names.audio}}) {
        if (auto error = file->rename_to(dir.file(*name))) {
            return Stop::failed(CODE_PUBLISH_FAILED, error->message);
        }
    }
    if (auto stop = dir.write_file_atomically(names.record, record_text(record))) return stop;
    dir.sync();
    return std::nullopt;
}

int chunk_done(events::EventStream& events, std::uint64_t chunk, std::uint64_t frames,
               bool reused) {
    if (!events.emit(events::EVENT_DONE, json::Object{{"stage", events::STAGE_RENDER},
                                                      {"chunk", chunk},
                                                      {"frames", frames},
                                                      {"frames_total", frames},
                                                      {"reused", reused}})) {
        return cli::STATUS_FAILED;
    }
    return cli::STATUS_OK;
}

// A chunk that failed (not one that was stopped) says why where the join
// will look.
int chunk_failed(const PartsDirectory& dir, std::uint64_t chunk, const Stop& stop,
                 events::EventStream& events) {
    if (stop.kind == Stop::Kind::Failed) {
        FailureRecord failure{chunk, std::string(stop.code), stop.message};
        (void)dir.write_file_atomically(part_names(chunk).failure, failure_text(failure));
    }
    return report_stop(stop, events);
}

int run_chunk(const manifest::Manifest& manifest, std::string_view output_path, std::uint64_t k,
              events::EventStream& events) {
    FarmTimeline timeline = farm_timeline(manifest);
    if (k >= timeline.chunks.size()) {
        return report_stop(
            Stop::failed(CODE_RENDER_FAILED, chunk_out_of_range_message(k, timeline.chunks.size())),
            events);
    }
    if (auto stop = refuse_placeholders(manifest)) return report_stop(*stop, events);
    (void)platform::create_directories(platform::parent_directory(output_path));
    auto opened = PartsDirectory::open(parts_directory_path(output_path, manifest.render_id),
                                       PartsDirectory::Open::MakeIfMissing);
    if (auto* stop = std::get_if<Stop>(&opened)) return report_stop(*stop, events);
    const PartsDirectory& dir = std::get<PartsDirectory>(opened);
    const Chunk& chunk = timeline.chunks[k];
    PartRecord record{
        chunk_fingerprint(manifest, timeline, k), k, timeline.chunks.size(), chunk.frames, {}, {}};
    PartNames names = part_names(k);
    if (std::holds_alternative<KeptPart>(check_kept_part(dir, names, record))) {
        return chunk_done(events, k, chunk.frames, true);
    }
    // The old record goes first: from here on the old parts are not trusted.
    if (!dir.remove_file(names.record) || !dir.remove_file(names.failure)) {
        return report_stop(
            Stop::failed(CODE_PUBLISH_FAILED,
                         temp_not_removable_message(dir.file(names.record),
                                                    platform::OsError::from_errno(errno).message)),
            events);
    }
    AttemptFiles files;
    if (auto stop = encode_chunk(manifest, timeline, chunk, dir, names, files, events)) {
        return chunk_failed(dir, k, *stop, events);
    }
    if (auto stop = keep_parts(dir, names, files, record))
        return chunk_failed(dir, k, *stop, events);
    return chunk_done(events, k, chunk.frames, false);
}

}  // namespace

std::optional<FarmStep> parse_farm_step(std::string_view text) {
    if (text == "plan") return FarmStep{FarmStep::Kind::Plan, 0};
    if (text == "join") return FarmStep{FarmStep::Kind::Join, 0};
    if (text == "drop") return FarmStep{FarmStep::Kind::Drop, 0};
    auto chunk = parse_count(text);
    if (!chunk) return std::nullopt;
    return FarmStep{FarmStep::Kind::Chunk, *chunk};
}

int run_farm_step(const manifest::Manifest& manifest, std::string_view output_path,
                  const FarmStep& step, events::EventStream& events) {
    platform::install_cancel_handlers();
    switch (step.kind) {
        case FarmStep::Kind::Plan:
            return report_plan(manifest, events);
        case FarmStep::Kind::Chunk:
            return run_chunk(manifest, output_path, step.chunk, events);
        case FarmStep::Kind::Join:
            return run_join(manifest, output_path, events);
        case FarmStep::Kind::Drop:
            return drop_parts(manifest, output_path, events);
    }
    return cli::STATUS_FAILED;
}

}  // namespace teska::render
