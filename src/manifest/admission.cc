#include "manifest/admission.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/exit_status.h"
#include "cli/version.h"
#include "events/event_stream.h"
#include "events/event_types.h"
#include "events/write_json_line.h"
#include "json/value.h"
#include "manifest/parse_manifest.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace teska::manifest {

namespace {

// What admission says, in one place.
constexpr std::string_view READ_FAILED_LINE = "teska-media: 读取清单失败\n";
constexpr std::string_view CODE_BAD_MANIFEST = "BAD_MANIFEST";
constexpr std::string_view CODE_PROTOCOL_MISMATCH = "PROTOCOL_MISMATCH";
constexpr std::string_view CODE_MISSING_CLIPS = "MISSING_CLIPS";
constexpr std::string_view MESSAGE_MISSING_CLIPS = "清单无镜头，正式交付拒绝空时间线";
// The parts of a render split over a farm lie beside its output.
constexpr std::string_view MESSAGE_FARM_NEEDS_OUTPUT = "分段渲染需要清单给出 output";

std::string protocol_mismatch_message(std::uint64_t protocol) {
    return "清单协议 " + std::to_string(protocol) + " 与媒体进程协议 " +
           std::to_string(cli::WORKER_PROTOCOL) + " 不兼容，未创建任何输出";
}

std::string missing_source_message(std::string_view clip_id) {
    std::string message = "镜头 ";
    message.append(clip_id);
    message.append(" 源文件不存在");
    return message;
}

// All of standard input; false when it cannot be read. A regular file's size
// is known in advance; a pipe's is not, and there the string grows by
// appending (amortised doubling), so each byte is copied a bounded number of
// times and no spare room is ever cleared: the cost stays linear in the size.
bool read_all_stdin(std::string& text) {
    struct stat info {};
    if (fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        text.reserve(static_cast<std::size_t>(info.st_size) + 1);
    }
    char chunk[65536];
    for (;;) {
        long n = platform::read_retrying(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0) return false;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

json::Object error_payload(std::string_view code, std::string message) {
    return json::Object{{"code", code}, {"message", std::move(message)}};
}

// The one unenveloped line: without a manifest there is no render id to
// put an envelope around it.
int refuse_unreadable_manifest(const ManifestError& error) {
    (void)events::write_json_line(json::Object{{"code", CODE_BAD_MANIFEST},
                                               {"message", error.text()},
                                               {"seq", 1},
                                               {"type", events::EVENT_ERROR}});
    return cli::STATUS_NOT_TAKEN;
}

void report_accepted(const Manifest& manifest, events::EventStream& events) {
    events.emit(events::EVENT_ACCEPTED,
                json::Object{{"stage", events::STAGE_VALIDATE},
                             {"revision", json::value_or_null(manifest.revision)},
                             {"profile", json::value_or_null(manifest.profile)},
                             {"frames_total", json::value_or_null(manifest.expected_frames)},
                             {"frames_done", 0}});
}

// Why the clips cannot be taken, as the "error" payload; nothing when they
// can. Clips without a source are the render's to judge (placeholder or
// refusal).
std::optional<json::Object> clip_refusal(const Manifest& manifest) {
    if (manifest.clips.empty()) {
        return error_payload(CODE_MISSING_CLIPS, std::string(MESSAGE_MISSING_CLIPS));
    }
    for (const Clip& clip : manifest.clips) {
        if (!clip.source || platform::path_exists(*clip.source)) continue;
        return json::Object{{"code", events::CODE_MISSING_SOURCE},
                            {"message", missing_source_message(clip.clip_id)},
                            {"clip_id", clip.clip_id},
                            {"shot_id", json::value_or_null(clip.shot_id)}};
    }
    return std::nullopt;
}

void report_validate_progress(const Manifest& manifest, events::EventStream& events) {
    events.emit(events::EVENT_PROGRESS,
                json::Object{{"stage", events::STAGE_VALIDATE},
                             {"frames_done", manifest.expected_frames.value_or(0)},
                             {"frames_total", json::value_or_null(manifest.expected_frames)}});
}

int report_validated(const Manifest& manifest, events::EventStream& events) {
    events.emit(events::EVENT_VALIDATED,
                json::Object{{"stage", events::STAGE_VALIDATE},
                             {"clips", static_cast<std::uint64_t>(manifest.clips.size())},
                             {"frames_total", json::value_or_null(manifest.expected_frames)}});
    return cli::STATUS_OK;
}

int refuse_unreadable_input() {
    (void)platform::write_all(STDERR_FILENO, READ_FAILED_LINE.data(), READ_FAILED_LINE.size());
    return cli::STATUS_NOT_TAKEN;
}

// The manifest, or the status of a run that ends without one.
std::variant<Manifest, int> read_manifest_text() {
    std::string text;
    if (!read_all_stdin(text) || !platform::is_valid_utf8(text)) return refuse_unreadable_input();
    auto parsed = parse_manifest(std::move(text));
    if (auto* error = std::get_if<ManifestError>(&parsed)) {
        return refuse_unreadable_manifest(*error);
    }
    return std::move(std::get<Manifest>(parsed));
}

}  // namespace

std::variant<Manifest, int> read_manifest() {
    // A manifest too large for the memory the worker may use could not be
    // read, like any other: nothing was taken and nothing was made.
    try {
        return read_manifest_text();
    } catch (const std::bad_alloc&) {
        return refuse_unreadable_input();
    }
}

std::optional<int> admit(const Manifest& manifest, events::EventStream& events, OutputRule output) {
    if (manifest.protocol != cli::WORKER_PROTOCOL) {
        events.emit(
            events::EVENT_ERROR,
            error_payload(CODE_PROTOCOL_MISMATCH, protocol_mismatch_message(manifest.protocol)));
        return cli::STATUS_NOT_TAKEN;
    }
    report_accepted(manifest, events);
    if (auto refusal = clip_refusal(manifest)) {
        events.emit(events::EVENT_ERROR, std::move(*refusal));
        return cli::STATUS_FAILED;
    }
    report_validate_progress(manifest, events);
    if (!manifest.output && output == OutputRule::Required) {
        events.emit(events::EVENT_ERROR,
                    error_payload(CODE_BAD_MANIFEST, std::string(MESSAGE_FARM_NEEDS_OUTPUT)));
        return cli::STATUS_FAILED;
    }
    if (!manifest.output) return report_validated(manifest, events);

    // Nobody reads the result of a render whose host is already gone; starting
    // one would only leave files behind.
    if (events.host_gone()) return cli::STATUS_FAILED;
    return std::nullopt;
}

}  // namespace teska::manifest
