/*
 * Runs one step of a render that is split over separate processes, and renders a single chunk
 * itself; planning, joining and dropping are handed on. For a chunk, run_chunk cuts the timeline,
 * takes a kept part if it still passes, and otherwise encodes into a private directory made for
 * this attempt. Only parts whose frame count matches are moved to their kept names, with the
 * record written after them. Failures travel upwards as a Stop, which becomes an event and an exit
 * status at the end. Once the attempt directory is to be made, a failure is also written down
 * beside the parts.
 */
#include "render/farm_task.h"

#include <fcntl.h>
#include <unistd.h>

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
#include "platform/private_directory.h"
#include "platform/system_limits.h"
#include "platform/utf8.h"
#include "render/chunked_command.h"
#include "render/clip_probes.h"
#include "render/encoder_command.h"
#include "render/encoder_log.h"
#include "render/encoder_runs.h"
#include "render/farm_join.h"
#include "render/farm_parts.h"
#include "render/farm_timeline.h"
#include "render/frame_check.h"
#include "render/messages.h"
#include "render/prober_queries.h"
#include "render/publish.h"
#include "render/render_budget.h"
#include "render/run_render.h"

namespace teska::render {

namespace {

// The chunk's clips planned with what the audio probes say, the others as
// they are; the probes run side by side on the task's cores.
std::optional<std::vector<ClipPlan>> plan_chunk_sound(const manifest::Manifest& manifest,
                                                      const FarmTimeline& timeline,
                                                      const Chunk& chunk) {
    // Only this chunk's clips are probed. The plans returned still cover the whole timeline, so
    // clip indices stay the manifest's own.
    std::vector<platform::Command> probes;
    for (std::size_t i = chunk.first; i < chunk.first + chunk.count; ++i) {
        if (auto probe = clip_probe_command(manifest.clips[i])) {
            probes.push_back(std::move(*probe));
        }
    }
    std::vector<platform::Finished> results =
        platform::run_all_collecting(probes, platform::usable_cores());
    // Checked before any result is read, as a cancelled run may have cut probes short. An empty
    // return therefore means cancelled and nothing else.
    if (platform::cancelled()) return std::nullopt;
    std::vector<ClipPlan> plans = timeline.plans;
    // Results carry no clip index, so they are matched by order. With clips source, placeholder,
    // source, results 0 and 1 belong to the first and third clip. This holds only while
    // clip_probe_command gives a command for exactly the clips that have a source.
    std::size_t probed = 0;
    for (std::size_t i = chunk.first; i < chunk.first + chunk.count; ++i) {
        const manifest::Clip& clip = manifest.clips[i];
        if (!clip.source) continue;
        const platform::Finished& probe = results[probed++];
        std::optional<std::string> report;
        // A probe that did not run leaves the report empty, and the plan is still told so; it does
        // not stop the chunk here.
        if (probe.end.ran()) report = platform::decode_utf8_lossy(probe.out);
        take_probe_report(plans[i], report);
    }
    return plans;
}

// The chunk's encoder and the count of its frames, its tools handed the
// attempt's private directory, where they write the parts.
EncoderJob chunk_encoder(const manifest::Manifest& manifest, const FarmTimeline& timeline,
                         const std::vector<ClipPlan>& plans, const Chunk& chunk,
                         const platform::PrivateDirectory& own, std::optional<Stop>& stop) {
    // Always index 0, whatever the chunk's number: the attempt directory holds this one chunk, and
    // the number appears only in the kept names. keep_parts must use the same index to find the
    // files.
    const ChunkFiles names = chunk_files(0);
    const std::string encoder = cli::MediaTools::encoder_path();
    const unsigned threads = chunk_encoder_threads(platform::usable_cores());
    ChunkEncoder built = build_chunk_encoder(encoder, timeline.profile, plans, chunk,
                                             manifest.subtitles, names, threads);
    if (built.graph_file) {
        // A failed write is left in `stop` and the job is still built and returned, so the caller
        // has to look at `stop` before running it.
        if (auto error = own.write_file(names.graph, *built.graph_file)) {
            stop = Stop::failed(
                is_limit(*error) ? CODE_RENDER_FAILED : CODE_PUBLISH_FAILED,
                chunk_file_message(own.path() + "/" + names.graph, os_error_message(*error)));
        }
    }
    platform::Command command = std::move(built.command);
    // The tools reach their files through this descriptor, so `own` must stay open until both
    // commands have ended.
    command.descriptors = {own.fd()};
    // The count runs alone once the encoder has ended: every core of the task.
    platform::Command count =
        frame_count_command(in_private_directory(names.video), CountThreads::AllCores);
    count.descriptors = {own.fd()};
    return EncoderJob{std::move(command), std::move(count)};
}

// Encodes the chunk into the attempt's private directory and counts its
// frames there.
std::optional<Stop> encode_chunk(const manifest::Manifest& manifest, const FarmTimeline& timeline,
                                 const Chunk& chunk, const platform::PrivateDirectory& own,
                                 events::EventStream& events) {
    auto plans = plan_chunk_sound(manifest, timeline, chunk);
    if (!plans) return Stop::cancelled();
    std::optional<Stop> stop;
    std::vector<EncoderJob> jobs;
    jobs.push_back(chunk_encoder(manifest, timeline, *plans, chunk, own, stop));
    // Without its graph file the encoder must not start.
    if (stop) return stop;
    const EncoderRunSetup setup{1, platform::InputMode::Empty, ProgressCount::AsReported,
                                chunk.frames};
    const CountCheck check = [&chunk](std::size_t, const FrameCount& count) -> std::optional<Stop> {
        // A count that could not be given is taken as 0, so a chunk that has frames is refused
        // rather than kept unchecked. With 250 frames wanted, 249 and a missing count both stop
        // it.
        std::uint64_t counted = count.frames.value_or(0);
        if (counted == chunk.frames) return std::nullopt;
        return frame_mismatch(counted, chunk.frames);
    };
    EncoderLog log = EncoderLog::from_environment();
    return run_encoders(std::move(jobs), setup, check, events, log);
}

// Moves the checked parts out of the attempt's directory onto the part
// names and writes their record last, so that a record always names the
// parts it was made for.
std::optional<Stop> keep_parts(const PartsDirectory& dir, const PartNames& names,
                               const platform::PrivateDirectory& own, PartRecord record) {
    // Signals are blocked first and the flag read second, so a cancel is either seen here or waits
    // until the parts and their record are in place.
    platform::CancelSignalsBlocked blocked;
    if (platform::cancelled()) return Stop::cancelled();
    const ChunkFiles made = chunk_files(0);
    // The stamps are filled in this function's own copy of the record; the caller's copy keeps its
    // empty ones.
    const std::pair<const std::string*, FileStamp*> parts[] = {{&made.video, &record.video},
                                                               {&made.audio, &record.audio}};
    for (const auto& [name, stamp] : parts) {
        // O_NOFOLLOW makes a symbolic link under the part's name fail to open instead of being
        // followed to another file.
        platform::UniqueFd file(
            ::openat(own.fd(), name->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // The data is flushed before the stamp is taken, and both use the same open descriptor, so
        // the stamp describes the file that was flushed. Both parts pass this before either is
        // renamed, so a failure here leaves the kept names untouched.
        auto taken = file.valid() && ::fsync(file.get()) == 0 ? stamp_of(file.get()) : std::nullopt;
        if (!taken) return Stop::failed(CODE_PUBLISH_FAILED, temp_replaced_message(own.path()));
        *stamp = *taken;
    }
    // Each rename replaces an older part in one step. If the second one fails, the new video may
    // stand beside an old audio file, but run_chunk has already removed the record, so nothing
    // vouches for the pair.
    for (const auto& [from, to] :
         {std::pair{&made.video, &names.video}, std::pair{&made.audio, &names.audio}}) {
        if (::renameat(own.fd(), from->c_str(), dir.fd(), to->c_str()) != 0) {
            return Stop::failed(
                CODE_PUBLISH_FAILED,
                chunk_file_message(dir.file(*to), platform::OsError::from_errno(errno).message));
        }
    }
    if (auto stop = dir.write_file_atomically(names.record, record_text(record))) return stop;
    dir.sync();
    return std::nullopt;
}

// One number serves as both frames done and total, since a chunk gets here only with its full
// count. If the event cannot be written the status is a failure, even though the parts stay kept
// for a later run to reuse.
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
    // A cancelled chunk leaves no failure record. The result of the write is dropped so that the
    // original stop is what gets reported.
    if (stop.kind == Stop::Kind::Failed) {
        FailureRecord failure{chunk, std::string(stop.code), stop.message};
        (void)dir.write_file_atomically(part_names(chunk).failure, failure_text(failure));
    }
    return report_stop(stop, events);
}

// The order matters: checks that need no disk come first, then reuse, then removal of old records,
// then the encode. Stops before the attempt directory go straight to report_stop; later ones go
// through chunk_failed.
int run_chunk(const manifest::Manifest& manifest, std::string_view output_path, std::uint64_t k,
              events::EventStream& events) {
    FarmTimeline timeline = farm_timeline(manifest);
    // Chunks count from 0: with 4 chunks, 0 to 3 pass and 4 is refused. This must come before
    // chunks[k] is read.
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
    // The two stamps stay empty until keep_parts fills them from the finished files.
    PartRecord record{
        chunk_fingerprint(manifest, timeline, k), k, timeline.chunks.size(), chunk.frames, {}, {}};
    PartNames names = part_names(k);
    // A part that still matches ends the step without starting an encoder, and the event says it
    // was reused.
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
    // The attempt directory lies among the parts, so the later renames stay within one file
    // system.
    auto made = platform::PrivateDirectory::create(dir.file(names.attempt_prefix));
    if (auto* error = std::get_if<platform::OsError>(&made)) {
        return chunk_failed(
            dir, k,
            Stop::failed(is_limit(*error) ? CODE_RENDER_FAILED : CODE_PUBLISH_FAILED,
                         private_directory_message(dir.file(names.attempt_prefix),
                                                   os_error_message(*error))),
            events);
    }
    platform::PrivateDirectory& own = std::get<platform::PrivateDirectory>(made);
    if (auto stop = encode_chunk(manifest, timeline, chunk, own, events)) {
        // Removed before reporting, on this path as on the others, so a finished attempt does not
        // leave its files behind.
        own.remove();
        return chunk_failed(dir, k, *stop, events);
    }
    // Holds a value when keeping the parts failed, and is empty on success.
    std::optional<Stop> kept = keep_parts(dir, names, own, record);
    own.remove();
    if (kept) return chunk_failed(dir, k, *kept, events);
    return chunk_done(events, k, chunk.frames, false);
}

}  // namespace

// The words must match exactly; other text has to be a number. "7" gives chunk 7, whose range is
// checked only in run_chunk, where the number of chunks is known.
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
    // Installed before any step starts, so the cancellation checks along the way can see a signal.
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
    // Reached only by a kind outside the enum, as the cases above cover all of its values.
    return cli::STATUS_FAILED;
}

}  // namespace teska::render
