/*
 * Builds the JSON values of the probe's single output line without writing them. A finished report
 * goes through summary_line; a failure takes two steps, one of the three message builders and then
 * failure_line. Both shapes carry "ok", which tells a reader which of the other members to expect.
 * No state is kept between calls.
 */
#include "probe/probe_lines.h"

#include <utility>

#include "cli/tool_messages.h"
#include "platform/utf8.h"

namespace teska::probe {

namespace {

// Every text of the probe lines, in one place. "ffprobe" is fixed, whatever
// program path was started.
constexpr std::string_view CODE_PROBE_FAILED = "PROBE_FAILED";
constexpr std::string_view START_FAILURE_PREFIX = "ffprobe 启动失败: ";
constexpr std::string_view EXIT_FAILURE_PREFIX = "ffprobe 退出码 ";
constexpr std::string_view PARSE_FAILURE_PREFIX = "ffprobe 输出解析失败: ";

constexpr std::string_view STREAM_MEMBERS[] = {"codec_name", "codec_type", "height", "r_frame_rate",
                                               "width"};

// A null `container` stands for a report without "format". It ends as JSON null just as a missing
// member does, so the summary keeps the same members for any report.
json::Value copied_member(const json::Value* container, std::string_view key) {
    if (container == nullptr) return nullptr;
    const json::Value* member = container->find(key);
    return member != nullptr ? *member : json::Value(nullptr);
}

json::Value stream_summary(const json::Value& stream) {
    json::Object summary;
    for (std::string_view key : STREAM_MEMBERS) {
        summary.insert(std::string(key), copied_member(&stream, key));
    }
    return summary;
}

}  // namespace

json::Value summary_line(const json::Value& report) {
    const json::Value* format = report.find("format");
    json::Array streams;
    // Without a "streams" array the result is an empty array, not null: the report {} gives
    // duration null, format null, ok true and streams [].
    if (const json::Value* listed = report.find("streams");
        listed != nullptr && listed->is_array()) {
        for (const json::Value& stream : listed->as_array()) {
            streams.push_back(stream_summary(stream));
        }
    }
    return json::Object{
        {"duration", copied_member(format, "duration")},
        {"format", copied_member(format, "format_name")},
        {"ok", true},
        {"streams", std::move(streams)},
    };
}

std::string start_failure_message(const platform::OsError& error) {
    return std::string(START_FAILURE_PREFIX) + cli::start_error_text(error);
}

std::string exit_failure_message(const platform::ExitStatus& status,
                                 std::string_view stderr_bytes) {
    // Decoding comes first because trimming needs valid UTF-8. `text` has to stay alive until the
    // append, since the trimmed result is only a view. If standard error holds nothing but
    // whitespace, the message ends after the colon and space.
    std::string text = platform::decode_utf8_lossy(stderr_bytes);
    std::string message(EXIT_FAILURE_PREFIX);
    message += status.reported_code();
    message += ": ";
    message += platform::trim_unicode_whitespace(text);
    return message;
}

std::string parse_failure_message(const json::ReadError& error) {
    return std::string(PARSE_FAILURE_PREFIX) + error.text();
}

json::Value failure_line(std::string message) {
    return json::Object{
        {"code", CODE_PROBE_FAILED}, {"message", std::move(message)}, {"ok", false}};
}

}  // namespace teska::probe
