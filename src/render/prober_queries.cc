/*
 * Builds ffprobe command lines and turns the reports into answers about sound and frame counts.
 * Building, running and reading are separate functions, so a command can also be run elsewhere and
 * its report read here. count_video_frames joins the three steps for an open file. A missing
 * report stays distinct from an empty one all the way through.
 */
#include "render/prober_queries.h"

#include <variant>

#include "cli/media_tools.h"
#include "cli/tool_arguments.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "render/frame_number.h"
#include "render/messages.h"

namespace teska::render {

std::optional<std::string> prober_output(const platform::Command& command) {
    // Only the report matters; a tool's warnings are drained and forgotten.
    auto ran = platform::run_collect(command, platform::InputMode::Empty,
                                     platform::OutputMode::Collect, platform::ErrorMode::Drop);
    const auto* collected = std::get_if<platform::Collected>(&ran);
    if (collected == nullptr) return std::nullopt;
    return platform::decode_utf8_lossy(collected->out);
}

platform::Command audio_probe_command(std::string_view source) {
    return platform::Command{
        cli::MediaTools::prober_path(),
        {"-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_type", "-of",
         "csv=p=0", cli::file_argument(source, cli::ColonPaths::AsFiles)}};
}

bool lists_audio_stream(const std::optional<std::string>& report) {
    // A plain search is enough, because the command asks for nothing but each stream's codec_type.
    return report && report->find("audio") != std::string::npos;
}

std::variant<bool, std::string> read_audio_probe(const platform::ChildEnd& end,
                                                 std::string_view report, bool report_cut) {
    using Kind = platform::ChildEnd::Kind;
    // Tested before the cut and the exit code: a report that already lists audio gives true even
    // if its tail was lost or the prober then failed.
    if (end.ran() && lists_audio_stream(platform::decode_utf8_lossy(report))) return true;
    if (report_cut) {
        // The shift by 20 turns bytes into MiB.
        return "ffprobe 输出超过 " + std::to_string(platform::MAX_COLLECTED_OUTPUT >> 20) + " MiB";
    }
    switch (end.kind) {
        case Kind::Exited:
            if (end.code == 0) return false;
            return "ffprobe 退出码 " + end.status().reported_code();
        case Kind::Signaled:
            // For a signal, end.code holds the signal number, so it is printed apart from the exit
            // code, which is None.
            return "ffprobe 退出码 None（信号 " + std::to_string(end.code) + "）";
        case Kind::NotStarted:
        case Kind::WaitFailed:
            return "无法运行 ffprobe：" + os_error_message(end.error);
        case Kind::NotRun:
            break;
    }
    return std::string("ffprobe 未运行");
}

platform::Command frame_count_command(std::string_view path, CountThreads threads) {
    platform::Command command{cli::MediaTools::prober_path(), {"-v", "error"}};
    // With 0 ffprobe picks the number of threads itself; otherwise the option is left out and its
    // default holds.
    if (threads == CountThreads::AllCores)
        command.args.insert(command.args.end(), {"-threads", "0"});
    // -count_frames makes ffprobe decode the stream, so the number comes from frames really read
    // and not from the file's header.
    command.args.insert(
        command.args.end(),
        {"-select_streams", "v:0", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of",
         "csv=p=0", cli::file_argument(path, cli::ColonPaths::AsFiles)});
    return command;
}

FrameCount read_frame_count(const std::optional<std::string>& report) {
    if (!report) return {};
    // A report of just "\n" trims to nothing and sets no_video_frame; text that is no number
    // leaves both frames and the flag unset.
    if (platform::trim_unicode_whitespace(*report).empty()) return {std::nullopt, true};
    return {parse_frame_number(*report), false};
}

FrameCount read_part_check(const std::optional<std::string>& report) {
    if (!report) return {};
    auto read = read_listing_report(*report);
    // Without a decoded count the whole report is read again as a plain count, and any listing
    // found is not passed on.
    if (!read || !read->decoded) return read_frame_count(report);
    return {parse_frame_number(*read->decoded), false, std::move(read->listing)};
}

FrameCount count_video_frames(int file, CountThreads threads) {
    platform::Command command = frame_count_command(platform::handed_descriptor_path(0), threads);
    // The path made above leads to this descriptor, so the two must be set together.
    command.descriptors = {file};
    return read_frame_count(prober_output(command));
}

}  // namespace teska::render
