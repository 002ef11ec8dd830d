#include "render/prober_queries.h"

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

bool probe_has_audio(std::string_view source) {
    std::optional<std::string> report =
        prober_output({"-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_type",
                       "-of", "csv=p=0", cli::file_argument(source, cli::ColonPaths::AsFiles)});
    return report && report->find("audio") != std::string::npos;
}

FrameCount count_video_frames(std::string_view temp_path) {
    std::optional<std::string> report = prober_output(
        {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
         "stream=nb_read_frames", "-of", "csv=p=0",
         cli::file_argument(temp_path, cli::ColonPaths::AsFiles)});
    if (!report) return {};
    if (platform::trim_unicode_whitespace(*report).empty()) return {std::nullopt, true};
    return {parse_frame_number(*report), false};
}

}  // namespace teska::render
