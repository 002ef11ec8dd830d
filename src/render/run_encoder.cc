#include "render/run_encoder.h"

#include <string>
#include <variant>

#include "events/event_types.h"
#include "json/value.h"
#include "platform/cancellation.h"
#include "platform/utf8.h"
#include "render/encoder_log.h"
#include "render/frame_number.h"
#include "render/line_buffer.h"
#include "render/messages.h"

namespace teska::render {

namespace {

constexpr std::string_view PROGRESS_PREFIX = "frame=";
constexpr std::size_t READ_BUFFER_SIZE = 8192;

// Where the encoder's standard error goes, line by line: each progress
// report becomes a "progress" event and every line goes to the log. After a
// line that is not UTF-8 nothing more is relayed, but the pipe is still
// drained to its end: closing it could kill the encoder with a broken pipe
// over one odd diagnostic line. Once the host is gone, reading stops.
class ProgressRelay {
  public:
    ProgressRelay(std::optional<std::uint64_t> expected_frames, events::EventStream& events,
                  EncoderLog& log)
        : expected_frames_(expected_frames), events_(events), log_(log) {}

    void take(const std::string& line) {
        log_.add(line);
        if (state_ != State::Relaying) return;
        if (!platform::is_valid_utf8(line)) {
            state_ = State::Draining;
            return;
        }
        if (!emit_progress(line)) state_ = State::HostGone;
    }

    // Whether lines are still of use; if not, what arrives is only drained.
    bool wants_lines() const { return state_ == State::Relaying || log_.active(); }
    bool host_gone() const { return state_ == State::HostGone; }

  private:
    enum class State { Relaying, Draining, HostGone };

    // False once the event could not be written.
    bool emit_progress(const std::string& line) {
        // Once cancelled, whatever the encoder still reports is of no interest.
        if (platform::cancel_signal() != 0) return true;
        auto frame = parse_progress_frame(line);
        if (!frame) return true;
        return events_.emit(events::EVENT_PROGRESS,
                            json::Object{{"stage", events::STAGE_RENDER},
                                         {"frames_done", *frame},
                                         {"frames_total", json::value_or_null(expected_frames_)}});
    }

    std::optional<std::uint64_t> expected_frames_;
    events::EventStream& events_;
    EncoderLog& log_;
    State state_ = State::Relaying;
};

// Reads the child's standard error to its end (or a read failure), or until
// the relay has lost the host. `Relay` takes each line (take), says whether
// lines are still of use (wants_lines) and whether to stop (host_gone).
template <typename Relay>
void relay_error_stream(platform::Child& child, Relay& relay) {
    LineBuffer lines;
    char buffer[READ_BUFFER_SIZE];
    for (;;) {
        long n = child.read(child.stderr_pipe(), buffer, sizeof buffer);
        if (n < 0) return;
        if (n == 0) {
            if (auto last = lines.finish()) relay.take(*last);
            return;
        }
        if (!relay.wants_lines()) continue;
        lines.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        while (auto line = lines.next_line()) {
            relay.take(*line);
            if (relay.host_gone()) return;
        }
    }
}

// Every line to the log, nothing else.
struct LogOnly {
    EncoderLog& log;

    void take(const std::string& line) { log.add(line); }
    bool wants_lines() const { return log.active(); }
    bool host_gone() const { return false; }
};

}  // namespace

std::optional<std::uint64_t> parse_progress_frame(std::string_view line) {
    if (!line.starts_with(PROGRESS_PREFIX)) return std::nullopt;
    return parse_frame_number(line.substr(PROGRESS_PREFIX.size()));
}

std::optional<Stop> run_encoder(const platform::Command& command,
                                std::optional<std::uint64_t> expected_frames,
                                events::EventStream& events) {
    if (platform::cancel_signal() != 0) return Stop::cancelled();

    auto spawned =
        platform::spawn(command, platform::InputMode::Inherit, platform::OutputMode::Null);
    if (auto* error = std::get_if<platform::OsError>(&spawned)) {
        return Stop::failed(CODE_FFMPEG_SPAWN, error->message);
    }
    platform::Child& child = std::get<platform::Child>(spawned);

    EncoderLog log = EncoderLog::from_environment();
    ProgressRelay relay(expected_frames, events, log);
    relay_error_stream(child, relay);
    log.write();

    if (relay.host_gone()) {
        child.terminate();
        child.stderr_pipe().reset();
        (void)child.wait();
        return Stop::host_gone();
    }
    child.stderr_pipe().reset();
    auto waited = child.wait();

    if (platform::cancel_signal() != 0) return Stop::cancelled();
    if (auto* error = std::get_if<platform::OsError>(&waited)) {
        // Whether the encoder still writes is unknown: leave its file alone.
        return Stop::failed_keeping_temp_file(CODE_RENDER_FAILED, error->message);
    }
    const auto& status = std::get<platform::ExitStatus>(waited);
    if (status.success()) return std::nullopt;
    return Stop::failed(CODE_RENDER_FAILED, encoder_exit_message(status));
}

std::variant<platform::ExitStatus, platform::OsError> run_logged(const platform::Command& command,
                                                                 EncoderLog& log) {
    auto spawned = platform::spawn(command, platform::InputMode::Empty, platform::OutputMode::Null);
    if (auto* error = std::get_if<platform::OsError>(&spawned)) return std::move(*error);
    platform::Child& child = std::get<platform::Child>(spawned);
    LogOnly relay{log};
    relay_error_stream(child, relay);
    child.stderr_pipe().reset();
    return child.wait();
}

}  // namespace teska::render
