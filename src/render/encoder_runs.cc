#include "render/encoder_runs.h"

#include <algorithm>
#include <utility>

#include "platform/cancellation.h"
#include "platform/child_pool.h"
#include "platform/utf8.h"
#include "render/messages.h"

namespace teska::render {

namespace {

// The pool's tags: each job's encoder, then its frame count; the
// soundtrack's encoder after all of them.
std::size_t encoder_tag(std::size_t job) { return 2 * job; }
std::size_t counter_tag(std::size_t job) { return 2 * job + 1; }

// An encoder whose end the system could not report may still be writing:
// what it writes is left where it is, for the host.
Stop encoder_end_unknown(const platform::OsError& error) {
    return Stop::failed_keeping_temp_file(CODE_RENDER_FAILED, os_error_message(error));
}

// Why an encoder that has ended stops the render; nothing when it ended well.
std::optional<Stop> encoder_failure(const platform::ChildEnd& end) {
    using Kind = platform::ChildEnd::Kind;
    if (end.kind == Kind::NotStarted) {
        return Stop::failed(spawn_failure_code(end.error), os_error_message(end.error));
    }
    if (end.kind == Kind::WaitFailed) return encoder_end_unknown(end.error);
    if (!end.success()) return Stop::failed(CODE_RENDER_FAILED, encoder_exit_message(end.status()));
    return std::nullopt;
}

class EncoderRuns {
  public:
    EncoderRuns(std::vector<EncoderJob> jobs, const EncoderRunSetup& setup, const CountCheck& check,
                events::EventStream& events, EncoderLog& log, RunExtras extras)
        : jobs_(std::move(jobs)),
          setup_(setup),
          check_(check),
          log_(log),
          sound_(std::move(extras.sound)),
          relay_(jobs_.size() + (sound_ ? 2 : 0), setup.progress, setup.expected_frames, events,
                 log, extras.frames_before) {}

    std::optional<Stop> run();

  private:
    std::size_t sound_tag() const { return 2 * jobs_.size(); }
    // The sound parts' runs, one after another, after it.
    std::size_t sound_part_tag(std::size_t part) const { return sound_tag() + 1 + part; }
    void start_sound();
    void start_sound_part();
    void on_sound_part_end(std::size_t part, const platform::ChildEnd& end);
    void start_more();
    void take_finished();
    void on_encoder_end(std::size_t job, const platform::ChildEnd& end);
    void on_count_end(std::size_t job, const platform::Finished& finished);
    void on_sound_end(const platform::Finished& finished);
    // Every job's encoder has ended: only counts and the soundtrack are left.
    bool encoders_done() const { return encoders_ended_ == jobs_.size(); }
    void fail(Stop stop);
    // Closes the progress of relay slot `slot`; false, with the render
    // failed, when the host is gone or the tool did not end with code 0.
    bool ended_well(std::size_t slot, const platform::ChildEnd& end);

    std::vector<EncoderJob> jobs_;
    const EncoderRunSetup& setup_;
    const CountCheck& check_;
    EncoderLog& log_;
    std::optional<SoundJob> sound_;
    ProgressRelay relay_;
    platform::ChildPool pool_;
    std::size_t next_ = 0;
    std::size_t encoders_running_ = 0;
    std::size_t encoders_ended_ = 0;
    bool sound_running_ = false;
    std::size_t next_sound_part_ = 0;
    std::optional<Stop> stop_;
};

std::optional<Stop> EncoderRuns::run() {
    if (!platform::cancelled()) start_sound();
    for (;;) {
        if (!stop_ && platform::cancelled()) fail(Stop::cancelled());
        if (!stop_) start_more();
        take_finished();
        if (sound_ && sound_->feed.failure()) fail(*sound_->feed.failure());
        if (stop_) break;
        if (pool_.running() == 0) {
            if (next_ == jobs_.size()) break;
            continue;
        }
        if (auto error = pool_.work()) {
            fail(Stop::failed(CODE_RENDER_FAILED, os_error_message(*error)));
            break;
        }
        if (relay_.host_gone()) fail(Stop::host_gone());
        take_finished();
    }
    // On a cancel every child has been sent the signal: each is seen to its
    // end as it handles it. A failing encoder stops every other child: no
    // point finishing them.
    if (stop_ && stop_->kind == Stop::Kind::Cancelled) {
        while (pool_.running() > 0 && !pool_.work()) {
        }
    }
    pool_.terminate_all();
    while (pool_.next_finished()) {
    }
    log_.write();
    return std::move(stop_);
}

void EncoderRuns::start_sound() {
    if (!sound_) return;
    const std::size_t stream = jobs_.size();
    SoundFeed& feed = sound_->feed;
    platform::PoolJob pool_job{
        std::move(sound_->command),
        platform::InputMode::Pipe,
        platform::OutputMode::Null,
        platform::ErrorMode::Drop,
        [this, stream](std::string_view bytes) { relay_.take(stream, bytes); },
        [&feed](std::string& bytes) { return feed.next(bytes); }};
    // One that cannot be started is dealt with among the finished.
    sound_running_ = pool_.start(sound_tag(), std::move(pool_job));
    start_sound_part();
}

void EncoderRuns::start_sound_part() {
    if (next_sound_part_ == sound_->parts.size()) return;
    const std::size_t stream = jobs_.size() + 1;
    platform::PoolJob pool_job{
        std::move(sound_->parts[next_sound_part_]),
        platform::InputMode::Empty,
        platform::OutputMode::Null,
        platform::ErrorMode::Drop,
        [this, stream](std::string_view bytes) { relay_.take(stream, bytes); },
        {}};
    pool_.start(sound_part_tag(next_sound_part_), std::move(pool_job));
    ++next_sound_part_;
}

bool EncoderRuns::ended_well(std::size_t slot, const platform::ChildEnd& end) {
    relay_.finish(slot);
    if (relay_.host_gone()) {
        fail(Stop::host_gone());
        return false;
    }
    if (auto failure = encoder_failure(end)) {
        fail(std::move(*failure));
        return false;
    }
    return true;
}

void EncoderRuns::on_sound_part_end(std::size_t part, const platform::ChildEnd& end) {
    if (!ended_well(jobs_.size() + 1, end)) return;
    sound_->feed.part_ready(part);
    start_sound_part();
}

void EncoderRuns::start_more() {
    // Only encoders take a place: a count runs beside them, since holding the
    // next encoder back until it ends leaves the encoder's cores idle.
    const unsigned at_once = std::max(1U, setup_.at_once);
    // The soundtrack's encoder runs beside them, on no job's share.
    while (next_ < jobs_.size() && encoders_running_ < at_once) {
        std::size_t job = next_++;
        ++encoders_running_;
        platform::PoolJob pool_job{jobs_[job].command,
                                   setup_.input,
                                   platform::OutputMode::Null,
                                   platform::ErrorMode::Drop,
                                   [this, job](std::string_view bytes) { relay_.take(job, bytes); },
                                   {}};
        // One that cannot be started is dealt with among the finished.
        if (!pool_.start(encoder_tag(job), std::move(pool_job))) return;
    }
}

void EncoderRuns::take_finished() {
    while (!stop_) {
        auto finished = pool_.next_finished();
        if (!finished) return;
        // A child ended by the signal tells nothing of its own.
        if (platform::cancelled()) {
            fail(Stop::cancelled());
            return;
        }
        std::size_t job = finished->tag / 2;
        if (sound_ && finished->tag == sound_tag()) {
            on_sound_end(*finished);
        } else if (sound_ && finished->tag > sound_tag()) {
            on_sound_part_end(finished->tag - sound_tag() - 1, finished->end);
        } else if (finished->tag == encoder_tag(job)) {
            on_encoder_end(job, finished->end);
        } else {
            on_count_end(job, *finished);
        }
    }
}

void EncoderRuns::on_encoder_end(std::size_t job, const platform::ChildEnd& end) {
    --encoders_running_;
    if (!ended_well(job, end)) return;
    ++encoders_ended_;
    // From here the soundtrack's reports show the tail at work.
    if (sound_ && encoders_done()) relay_.tick_on(jobs_.size());
    if (!jobs_[job].count) return;
    // A counter that cannot be started comes back as finished, with no count.
    pool_.start(counter_tag(job), platform::PoolJob{std::move(*jobs_[job].count),
                                                    platform::InputMode::Empty,
                                                    platform::OutputMode::Collect,
                                                    platform::ErrorMode::Drop,
                                                    {},
                                                    {}});
}

void EncoderRuns::on_count_end(std::size_t job, const platform::Finished& finished) {
    // A counter the system had no room for is no fault of what it counts.
    if (finished.end.kind == platform::ChildEnd::Kind::NotStarted && is_limit(finished.end.error)) {
        fail(Stop::failed(CODE_RENDER_FAILED, os_error_message(finished.end.error)));
        return;
    }
    FrameCount count;
    if (finished.end.ran()) count = read_part_check(platform::decode_utf8_lossy(finished.out));
    if (auto stop = check_(job, count)) {
        fail(std::move(*stop));
        return;
    }
    // The last counts run after the last frame was encoded.
    if (encoders_done()) relay_.tick();
}

void EncoderRuns::on_sound_end(const platform::Finished& finished) {
    const platform::ChildEnd& end = finished.end;
    sound_running_ = false;
    if (!ended_well(jobs_.size(), end)) return;
    if (auto failure = sound_->feed.failure()) {
        fail(*failure);
        return;
    }
    // Ended well before it had all of the sound, or without reading all it
    // was given: what it wrote is short.
    if (!sound_->feed.complete() || finished.unread_input > 0) {
        fail(Stop::failed(CODE_RENDER_FAILED, encoder_exit_message(end.status())));
    }
}

void EncoderRuns::fail(Stop stop) {
    if (!stop_) stop_ = std::move(stop);
}

}  // namespace

std::optional<Stop> run_encoders(std::vector<EncoderJob> jobs, const EncoderRunSetup& setup,
                                 const CountCheck& check, events::EventStream& events,
                                 EncoderLog& log, RunExtras extras) {
    EncoderRuns runs(std::move(jobs), setup, check, events, log, std::move(extras));
    return runs.run();
}

}  // namespace teska::render
