#include "render/chunked_render.h"

#include <algorithm>
#include <variant>

#include "events/event_types.h"
#include "json/value.h"
#include "platform/cancellation.h"
#include "platform/child_pool.h"
#include "platform/files.h"
#include "platform/system_limits.h"
#include "platform/utf8.h"
#include "render/chunked_command.h"
#include "render/encoder_command.h"
#include "render/encoder_log.h"
#include "render/frame_number.h"
#include "render/line_buffer.h"
#include "render/messages.h"
#include "render/part_files.h"
#include "render/prober_queries.h"
#include "render/publish.h"
#include "render/render_budget.h"
#include "render/run_encoder.h"

namespace teska::render {

namespace {

bool cancelled() { return platform::cancel_signal() != 0; }

// The pool's tags: each chunk's encoder, then its frame count.
std::size_t encoder_tag(std::size_t chunk) { return 2 * chunk; }
std::size_t counter_tag(std::size_t chunk) { return 2 * chunk + 1; }

// The encoders of all chunks, `jobs` at a time, each chunk's frames counted
// as soon as it is encoded. Progress is the sum over chunks of the frames
// each has reported, so it never goes back.
class ChunkEncoders {
  public:
    ChunkEncoders(const std::vector<Chunk>& chunks, std::vector<platform::Command> commands,
                  std::vector<ChunkFiles> files, unsigned jobs,
                  std::optional<std::uint64_t> expected_frames, events::EventStream& events)
        : chunks_(chunks),
          commands_(std::move(commands)),
          files_(std::move(files)),
          jobs_(std::max(1U, jobs)),
          expected_frames_(expected_frames),
          events_(events),
          reported_(chunks.size(), 0),
          lines_(chunks.size()),
          relaying_(chunks.size(), true) {}

    std::optional<Stop> run();

  private:
    void start_more();
    void take_finished();
    void on_encoder_end(std::size_t chunk, const platform::ChildEnd& end);
    void on_count_end(std::size_t chunk, const platform::Finished& finished);
    void take_error_bytes(std::size_t chunk, std::string_view bytes);
    void relay(std::size_t chunk, const std::string& line);
    void fail(Stop stop);
    void stop_all();

    const std::vector<Chunk>& chunks_;
    std::vector<platform::Command> commands_;
    std::vector<ChunkFiles> files_;
    unsigned jobs_;
    std::optional<std::uint64_t> expected_frames_;
    events::EventStream& events_;
    std::vector<std::uint64_t> reported_;
    std::vector<LineBuffer> lines_;
    std::vector<bool> relaying_;
    std::uint64_t frames_done_ = 0;
    EncoderLog log_ = EncoderLog::from_environment();
    platform::ChildPool pool_;
    std::size_t next_ = 0;
    std::optional<Stop> stop_;
};

std::optional<Stop> ChunkEncoders::run() {
    for (;;) {
        if (!stop_ && cancelled()) fail(Stop::cancelled());
        if (!stop_) start_more();
        take_finished();
        if (stop_) break;
        if (pool_.running() == 0) {
            if (next_ == chunks_.size()) break;
            continue;
        }
        if (auto error = pool_.work()) {
            fail(Stop::failed(CODE_RENDER_FAILED, error->message));
            break;
        }
        take_finished();
    }
    stop_all();
    return std::move(stop_);
}

void ChunkEncoders::start_more() {
    while (next_ < chunks_.size() && pool_.running() < jobs_) {
        std::size_t chunk = next_++;
        platform::PoolJob job{
            commands_[chunk], platform::InputMode::Empty, platform::OutputMode::Null,
            platform::ErrorMode::Drop,
            [this, chunk](std::string_view bytes) { take_error_bytes(chunk, bytes); }};
        // One that cannot be started is dealt with among the finished.
        if (!pool_.start(encoder_tag(chunk), std::move(job))) return;
    }
}

void ChunkEncoders::take_finished() {
    while (!stop_) {
        auto finished = pool_.next_finished();
        if (!finished) return;
        std::size_t chunk = finished->tag / 2;
        if (finished->tag == encoder_tag(chunk)) {
            on_encoder_end(chunk, finished->end);
        } else {
            on_count_end(chunk, *finished);
        }
    }
}

void ChunkEncoders::take_error_bytes(std::size_t chunk, std::string_view bytes) {
    if (stop_ || (!relaying_[chunk] && !log_.active())) return;
    LineBuffer& lines = lines_[chunk];
    lines.append(bytes);
    while (auto line = lines.next_line()) {
        relay(chunk, *line);
        if (stop_) return;
    }
}

void ChunkEncoders::relay(std::size_t chunk, const std::string& line) {
    log_.add(line);
    if (!relaying_[chunk]) return;
    if (!platform::is_valid_utf8(line)) {
        relaying_[chunk] = false;
        return;
    }
    // Once cancelled, whatever the encoders still report is of no interest.
    if (cancelled()) return;
    auto frame = parse_progress_frame(line);
    if (!frame || *frame <= reported_[chunk]) return;
    frames_done_ += *frame - reported_[chunk];
    reported_[chunk] = *frame;
    if (!events_.emit(events::EVENT_PROGRESS,
                      json::Object{{"stage", events::STAGE_RENDER},
                                   {"frames_done", frames_done_},
                                   {"frames_total", json::value_or_null(expected_frames_)}})) {
        fail(Stop::host_gone());
    }
}

void ChunkEncoders::on_encoder_end(std::size_t chunk, const platform::ChildEnd& end) {
    if (auto last = lines_[chunk].finish()) relay(chunk, *last);
    if (stop_) return;
    using Kind = platform::ChildEnd::Kind;
    if (end.kind == Kind::NotStarted) {
        fail(Stop::failed(CODE_FFMPEG_SPAWN, end.error.message));
        return;
    }
    if (end.kind == Kind::WaitFailed) {
        fail(Stop::failed(CODE_RENDER_FAILED, end.error.message));
        return;
    }
    if (!end.success()) {
        fail(Stop::failed(CODE_RENDER_FAILED, encoder_exit_message(end.status())));
        return;
    }
    // A counter that cannot be started comes back as finished, with no count.
    pool_.start(counter_tag(chunk), platform::PoolJob{frame_count_command(files_[chunk].video),
                                                      platform::InputMode::Empty,
                                                      platform::OutputMode::Collect,
                                                      platform::ErrorMode::Drop,
                                                      {}});
}

void ChunkEncoders::on_count_end(std::size_t chunk_index, const platform::Finished& finished) {
    FrameCount count;
    if (finished.end.ran()) count = read_frame_count(platform::decode_utf8_lossy(finished.out));
    const Chunk& chunk = chunks_[chunk_index];
    // Never joined unchecked: a chunk that could not be counted counts as none.
    std::uint64_t counted = count.frames.value_or(0);
    if (counted == chunk.frames) return;
    // The timeline as far as it is known: whole but for what this chunk lacks.
    std::uint64_t windows = chunks_.back().start_frame + chunks_.back().frames;
    std::uint64_t missing = chunk.frames > counted ? chunk.frames - counted : 0;
    std::uint64_t extra = counted > chunk.frames ? counted - chunk.frames : 0;
    std::uint64_t total = windows - missing + extra;
    std::uint64_t expected = expected_frames_.value_or(windows);
    Stop stop = Stop::failed(CODE_QC_FRAME_MISMATCH, frame_mismatch_message(total, expected));
    stop.frames = total;
    fail(std::move(stop));
}

void ChunkEncoders::fail(Stop stop) {
    if (!stop_) stop_ = std::move(stop);
}

void ChunkEncoders::stop_all() {
    // A failing chunk stops every other child: no point finishing them.
    pool_.terminate_all();
    while (pool_.next_finished()) {
    }
    log_.write();
}

}  // namespace

std::optional<std::vector<ClipPlan>> plan_clips_concurrently(const manifest::Manifest& manifest,
                                                             const RenderProfile& profile,
                                                             unsigned jobs) {
    std::vector<platform::Command> probes;
    for (const manifest::Clip& clip : manifest.clips) {
        if (clip.source) probes.push_back(source_probe_command(*clip.source));
    }
    std::vector<platform::Finished> results = platform::run_all_collecting(probes, jobs);
    if (cancelled()) return std::nullopt;
    std::vector<ClipPlan> plans;
    plans.reserve(manifest.clips.size());
    std::size_t probed = 0;
    for (const manifest::Clip& clip : manifest.clips) {
        SourceFacts facts;
        if (clip.source) {
            const platform::Finished& probe = results[probed++];
            if (probe.end.ran()) facts = read_source_facts(platform::decode_utf8_lossy(probe.out));
        }
        plans.push_back(plan_clip(clip, plans.size(), profile, facts, timeline_end(plans)));
    }
    return plans;
}

std::optional<Stop> run_chunked_render(platform::OwnedFile& temp,
                                       const manifest::Manifest& manifest,
                                       std::string_view output_path, const RenderProfile& profile,
                                       const std::string& encoder,
                                       const std::vector<ClipPlan>& plans,
                                       const RenderBudget& budget, events::EventStream& events) {
    if (cancelled()) return Stop::cancelled();
    const std::string& temp_path = temp.path();
    PartFiles parts;
    std::vector<Chunk> chunks = split_into_chunks(profile, plans, budget.chunk_clips);
    std::vector<platform::Command> commands;
    std::vector<ChunkFiles> files;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        ChunkFiles own = chunk_files(temp_path, k);
        FilterGraph graph = chunk_graph(profile, plans, chunks[k], manifest.subtitles);
        platform::Command command =
            build_chunk_command(encoder, profile, plans, chunks[k], graph, GraphPlacement::Argument,
                                own, budget.encoder_threads);
        if (!command_fits(command)) {
            if (auto stop = parts.create(own.graph, graph.graph)) return stop;
            command = build_chunk_command(encoder, profile, plans, chunks[k], graph,
                                          GraphPlacement::File, own, budget.encoder_threads);
        }
        for (const std::string& path : {own.video, own.audio}) {
            if (auto stop = parts.create(path)) return stop;
        }
        commands.push_back(std::move(command));
        files.push_back(std::move(own));
    }

    ChunkEncoders encoders(chunks, std::move(commands), files, budget.jobs,
                           manifest.expected_frames, events);
    if (auto stop = encoders.run()) return stop;

    std::vector<std::string> videos;
    std::vector<std::string> audios;
    for (const ChunkFiles& own : files) {
        videos.push_back(own.video);
        audios.push_back(own.audio);
    }
    std::string video_list = video_list_path(temp_path);
    std::string audio_list = audio_list_path(temp_path);
    if (auto stop = parts.create(video_list, concat_list(videos, chunks, profile, true))) {
        return stop;
    }
    if (auto stop = parts.create(audio_list, concat_list(audios, chunks, profile, false))) {
        return stop;
    }

    if (cancelled()) return Stop::cancelled();
    platform::Command join = build_join_command(encoder, video_list, audio_list, temp_path);
    EncoderLog log = EncoderLog::from_environment();
    auto joined = run_logged(join, log);
    log.write();
    parts.remove_all();
    if (cancelled()) return Stop::cancelled();
    if (auto* error = std::get_if<platform::OsError>(&joined)) {
        return Stop::failed(CODE_RENDER_FAILED, error->message);
    }
    const auto& status = std::get<platform::ExitStatus>(joined);
    if (!status.success()) return Stop::failed(CODE_RENDER_FAILED, encoder_exit_message(status));

    FrameCount count = count_video_frames(temp_path, true);
    if (cancelled()) return Stop::cancelled();
    return publish_output(temp, output_path, count, manifest.expected_frames, events);
}

}  // namespace teska::render
