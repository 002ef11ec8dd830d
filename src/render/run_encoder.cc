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

enum class Relay { Continue, StopRelaying, HostGone };

Relay relay_line(const std::string& line, std::optional<std::uint64_t> expected_frames,
                 events::EventStream& events) {
    if (!platform::is_valid_utf8(line)) return Relay::StopRelaying;
    // Once cancelled, whatever the encoder still reports is of no interest.
    if (platform::cancel_signal() != 0) return Relay::Continue;
    auto frame = parse_progress_frame(line);
    if (!frame) return Relay::Continue;
    if (!events.emit(events::EVENT_PROGRESS,
                     json::Object{{"stage", events::STAGE_RENDER},
                                  {"frames_done", *frame},
                                  {"frames_total", json::value_or_null(expected_frames)}})) {
        return Relay::HostGone;
    }
    return Relay::Continue;
}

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

    LineBuffer lines;
    EncoderLog log = EncoderLog::from_environment();
    char buffer[READ_BUFFER_SIZE];
    // After a line that is not UTF-8 nothing more is relayed, but the pipe is
    // still drained to its end: closing it could kill the encoder with a
    // broken pipe over one odd diagnostic line.
    bool relaying = true;
    bool host_gone = false;
    for (;;) {
        long n = child.read(child.stderr_pipe(), buffer, sizeof buffer);
        if (n < 0) break;
        if (n == 0) {
            if (auto last = lines.finish()) {
                log.add(*last);
                if (relaying)
                    host_gone = relay_line(*last, expected_frames, events) == Relay::HostGone;
            }
            break;
        }
        if (!relaying && !log.active()) continue;
        lines.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        while (auto line = lines.next_line()) {
            log.add(*line);
            if (!relaying) continue;
            Relay relay = relay_line(*line, expected_frames, events);
            if (relay == Relay::Continue) continue;
            relaying = false;
            host_gone = relay == Relay::HostGone;
            if (host_gone) break;
        }
        if (host_gone) break;
    }
    log.write();

    if (host_gone) {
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

}  // namespace teska::render
