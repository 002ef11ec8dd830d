#include "render/chunked_render.h"

#include <poll.h>

#include <algorithm>
#include <variant>

#include "events/event_types.h"
#include "json/value.h"
#include "platform/cancellation.h"
#include "platform/concurrent_collect.h"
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

constexpr unsigned long READ_BUFFER_SIZE = 8192;

bool cancelled() { return platform::cancel_signal() != 0; }

// One chunk on its way: encoded, then its frames counted.
struct ChunkRun {
    std::size_t chunk = 0;
    bool counting = false;
    platform::Child child;
    LineBuffer lines;
    bool relaying = true;
    std::string report;  // the counting prober's standard output
};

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
          reported_(chunks.size(), 0) {}

    std::optional<Stop> run();

  private:
    void start_more();
    void read_ready(const std::vector<pollfd>& fds);
    void finish_ended();
    void on_encoder_end(ChunkRun& run);
    void on_count_end(ChunkRun& run);
    void relay(ChunkRun& run, const std::string& line);
    void fail(Stop stop);
    void stop_all();

    const std::vector<Chunk>& chunks_;
    std::vector<platform::Command> commands_;
    std::vector<ChunkFiles> files_;
    unsigned jobs_;
    std::optional<std::uint64_t> expected_frames_;
    events::EventStream& events_;
    std::vector<std::uint64_t> reported_;
    std::uint64_t frames_done_ = 0;
    EncoderLog log_ = EncoderLog::from_environment();
    std::vector<ChunkRun> running_;
    std::size_t next_ = 0;
    std::optional<Stop> stop_;
};

std::optional<Stop> ChunkEncoders::run() {
    for (;;) {
        if (!stop_ && cancelled()) fail(Stop::cancelled());
        if (!stop_) start_more();
        if (stop_) break;
        if (running_.empty()) break;
        std::vector<pollfd> fds;
        for (ChunkRun& run : running_) {
            platform::UniqueFd& out = run.child.stdout_pipe();
            platform::UniqueFd& err = run.child.stderr_pipe();
            fds.push_back(pollfd{out.valid() ? out.get() : -1, POLLIN, 0});
            fds.push_back(pollfd{err.valid() ? err.get() : -1, POLLIN, 0});
        }
        if (!platform::wait_for_any(fds)) {
            fail(Stop::failed(CODE_RENDER_FAILED, platform::OsError::from_errno(errno).message));
            break;
        }
        if (cancelled()) continue;
        read_ready(fds);
        if (!stop_) finish_ended();
    }
    stop_all();
    return std::move(stop_);
}

void ChunkEncoders::start_more() {
    while (next_ < chunks_.size() && running_.size() < jobs_) {
        auto spawned = platform::spawn(commands_[next_], platform::InputMode::Empty,
                                       platform::OutputMode::Null);
        if (auto* error = std::get_if<platform::OsError>(&spawned)) {
            fail(Stop::failed(CODE_FFMPEG_SPAWN, error->message));
            return;
        }
        ChunkRun run;
        run.chunk = next_++;
        run.child = std::move(std::get<platform::Child>(spawned));
        running_.push_back(std::move(run));
    }
}

void ChunkEncoders::read_ready(const std::vector<pollfd>& fds) {
    char buffer[READ_BUFFER_SIZE];
    for (std::size_t i = 0; i < running_.size() && !stop_; ++i) {
        ChunkRun& run = running_[i];
        platform::UniqueFd* pipes[] = {&run.child.stdout_pipe(), &run.child.stderr_pipe()};
        for (int p = 0; p < 2 && !stop_; ++p) {
            if (fds[2 * i + p].revents == 0 || !pipes[p]->valid()) continue;
            long got = platform::read_retrying(pipes[p]->get(), buffer, sizeof buffer);
            if (got <= 0) {
                if (p == 1 && !run.counting) {
                    if (auto last = run.lines.finish()) relay(run, *last);
                }
                pipes[p]->reset();
                continue;
            }
            std::string_view bytes(buffer, static_cast<std::size_t>(got));
            if (p == 0) {
                run.report.append(bytes);
            } else if (!run.counting && (run.relaying || log_.active())) {
                run.lines.append(bytes);
                while (auto line = run.lines.next_line()) {
                    relay(run, *line);
                    if (stop_) break;
                }
            }
        }
    }
}

void ChunkEncoders::relay(ChunkRun& run, const std::string& line) {
    log_.add(line);
    if (!run.relaying) return;
    if (!platform::is_valid_utf8(line)) {
        run.relaying = false;
        return;
    }
    auto frame = parse_progress_frame(line);
    if (!frame || *frame <= reported_[run.chunk]) return;
    frames_done_ += *frame - reported_[run.chunk];
    reported_[run.chunk] = *frame;
    if (!events_.emit(events::EVENT_PROGRESS,
                      json::Object{{"stage", events::STAGE_RENDER},
                                   {"frames_done", frames_done_},
                                   {"frames_total", json::value_or_null(expected_frames_)}})) {
        fail(Stop::host_gone());
    }
}

void ChunkEncoders::finish_ended() {
    for (std::size_t i = running_.size(); i-- > 0 && !stop_;) {
        ChunkRun& run = running_[i];
        if (run.child.stdout_pipe().valid() || run.child.stderr_pipe().valid()) continue;
        if (run.counting) {
            on_count_end(run);
            running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        on_encoder_end(run);
        // A counter that could not be started has no pipes to wait on.
        if (!stop_ && run.counting && !run.child.running()) {
            on_count_end(run);
            running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void ChunkEncoders::on_encoder_end(ChunkRun& run) {
    auto waited = run.child.wait();
    if (auto* error = std::get_if<platform::OsError>(&waited)) {
        fail(Stop::failed(CODE_RENDER_FAILED, error->message));
        return;
    }
    const auto& status = std::get<platform::ExitStatus>(waited);
    if (!status.success()) {
        fail(Stop::failed(CODE_RENDER_FAILED, encoder_exit_message(status)));
        return;
    }
    platform::Command count = frame_count_command(files_[run.chunk].video);
    auto spawned =
        platform::spawn(count, platform::InputMode::Empty, platform::OutputMode::Collect);
    if (std::holds_alternative<platform::OsError>(spawned)) {
        // A chunk that cannot be checked is not joined (its count is taken as 0).
        run.child = platform::Child();
        run.counting = true;
        return;
    }
    run.child = std::move(std::get<platform::Child>(spawned));
    run.counting = true;
    run.report.clear();
}

void ChunkEncoders::on_count_end(ChunkRun& run) {
    FrameCount count;
    if (run.child.running()) {
        auto waited = run.child.wait();
        if (std::holds_alternative<platform::ExitStatus>(waited)) {
            count = read_frame_count(platform::decode_utf8_lossy(run.report));
        }
    }
    const Chunk& chunk = chunks_[run.chunk];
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
    for (ChunkRun& run : running_) run.child.terminate();
    for (ChunkRun& run : running_) {
        run.child.stdout_pipe().reset();
        run.child.stderr_pipe().reset();
        if (run.child.running()) (void)run.child.wait();
    }
    running_.clear();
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
    auto results = platform::run_collect_concurrently(probes, jobs);
    if (cancelled()) return std::nullopt;
    std::vector<ClipPlan> plans;
    plans.reserve(manifest.clips.size());
    std::size_t probed = 0;
    for (const manifest::Clip& clip : manifest.clips) {
        SourceFacts facts;
        if (clip.source) {
            const auto* collected = std::get_if<platform::Collected>(&results[probed++]);
            if (collected != nullptr) {
                facts = read_source_facts(platform::decode_utf8_lossy(collected->out));
            }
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
    std::vector<Chunk> chunks = split_into_chunks(plans, budget.chunk_clips);
    std::vector<platform::Command> commands;
    std::vector<ChunkFiles> files;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        ChunkFiles own = chunk_files(temp_path, k);
        platform::Command command =
            build_chunk_command(encoder, profile, plans, chunks[k], manifest.subtitles, own, false,
                                budget.encoder_threads);
        if (!command_fits(command)) {
            std::string graph = chunk_graph(profile, plans, chunks[k], manifest.subtitles);
            if (auto stop = parts.create(own.graph, graph)) return stop;
            command = build_chunk_command(encoder, profile, plans, chunks[k], manifest.subtitles,
                                          own, true, budget.encoder_threads);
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
    auto joined = platform::run_collect(join, platform::InputMode::Empty,
                                        platform::OutputMode::Null, platform::ErrorMode::Collect);
    parts.remove_all();
    if (cancelled()) return Stop::cancelled();
    if (auto* error = std::get_if<platform::OsError>(&joined)) {
        return Stop::failed(CODE_RENDER_FAILED, error->message);
    }
    const auto& collected = std::get<platform::Collected>(joined);
    EncoderLog log = EncoderLog::from_environment();
    if (log.active()) {
        LineBuffer lines;
        lines.append(collected.err);
        while (auto line = lines.next_line()) log.add(*line);
        if (auto last = lines.finish()) log.add(*last);
        log.write();
    }
    if (!collected.status.success()) {
        return Stop::failed(CODE_RENDER_FAILED, encoder_exit_message(collected.status));
    }

    FrameCount count = count_video_frames(temp_path, true);
    if (cancelled()) return Stop::cancelled();
    return publish_output(temp, output_path, count, manifest.expected_frames, events);
}

}  // namespace teska::render
