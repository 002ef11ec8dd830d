#include "render/prober_queries.h"

#include <charconv>
#include <variant>

#include "cli/media_tools.h"
#include "cli/tool_arguments.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "render/frame_number.h"

namespace teska::render {

std::optional<std::string> prober_output(std::vector<std::string> args) {
    platform::Command command{cli::MediaTools::prober_path(), std::move(args)};
    // Only the report matters; a tool's warnings are drained and forgotten.
    auto ran = platform::run_collect(command, platform::InputMode::Empty,
                                     platform::OutputMode::Collect, platform::ErrorMode::Drop);
    const auto* collected = std::get_if<platform::Collected>(&ran);
    if (collected == nullptr) return std::nullopt;
    return platform::decode_utf8_lossy(collected->out);
}

platform::Command source_probe_command(std::string_view source) {
    // The clip's picture is the first video stream and its sound the first
    // audio stream, as the encoder picks them for "[N:v]" and "[N:a]".
    return platform::Command{
        cli::MediaTools::prober_path(),
        {"-v", "error", "-show_entries",
         "stream=codec_type,channels,field_order,color_transfer,color_range", "-of", "compact=p=0",
         cli::file_argument(source, cli::ColonPaths::AsFiles)}};
}

namespace {

// The value of `key` in one report line "k=v|k=v|...", or "".
std::string_view value_of(std::string_view line, std::string_view key) {
    while (!line.empty()) {
        std::size_t bar = line.find('|');
        std::string_view pair = line.substr(0, bar);
        if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
            return pair.substr(key.size() + 1);
        }
        if (bar == std::string_view::npos) break;
        line.remove_prefix(bar + 1);
    }
    return {};
}

void read_video_stream(std::string_view line, SourceFacts& facts) {
    // Field order names the field stored first, then the one shown first: the
    // second letter is the one that comes first in time.
    std::string_view order = value_of(line, "field_order");
    if (order == "tt" || order == "bt") facts.scan = Scan::TopFieldFirst;
    if (order == "bb" || order == "tb") facts.scan = Scan::BottomFieldFirst;
    std::string_view transfer = value_of(line, "color_transfer");
    if (transfer == "smpte2084") facts.transfer = Transfer::Pq;
    if (transfer == "arib-std-b67") facts.transfer = Transfer::Hlg;
    facts.full_range = value_of(line, "color_range") == "pc";
}

void read_audio_stream(std::string_view line, SourceFacts& facts) {
    facts.has_audio = true;
    std::string_view channels = value_of(line, "channels");
    std::uint64_t count = 0;
    auto [end, error] = std::from_chars(channels.data(), channels.data() + channels.size(), count);
    if (error == std::errc() && end == channels.data() + channels.size()) {
        facts.audio_channels = count;
    }
}

}  // namespace

SourceFacts read_source_facts(const std::optional<std::string>& report) {
    SourceFacts facts;
    if (!report) return facts;
    bool seen_video = false;
    std::string_view rest = *report;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view type = value_of(line, "codec_type");
        if (type == "video" && !seen_video) {
            read_video_stream(line, facts);
            seen_video = true;
        } else if (type == "audio" && !facts.has_audio) {
            read_audio_stream(line, facts);
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return facts;
}

SourceFacts probe_source(std::string_view source) {
    return read_source_facts(prober_output(std::move(source_probe_command(source).args)));
}

platform::Command frame_count_command(std::string_view path, bool all_cores) {
    platform::Command command{cli::MediaTools::prober_path(), {"-v", "error"}};
    if (all_cores) command.args.insert(command.args.end(), {"-threads", "0"});
    command.args.insert(
        command.args.end(),
        {"-select_streams", "v:0", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of",
         "csv=p=0", cli::file_argument(path, cli::ColonPaths::AsFiles)});
    return command;
}

FrameCount read_frame_count(const std::optional<std::string>& report) {
    if (!report) return {};
    if (platform::trim_unicode_whitespace(*report).empty()) return {std::nullopt, true};
    return {parse_frame_number(*report), false};
}

FrameCount count_video_frames(std::string_view temp_path, bool all_cores) {
    return read_frame_count(
        prober_output(std::move(frame_count_command(temp_path, all_cores).args)));
}

}  // namespace teska::render
