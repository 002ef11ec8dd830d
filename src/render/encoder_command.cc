#include "render/encoder_command.h"

#include "cli/tool_arguments.h"

namespace teska::render {

namespace {

std::string video_chain(const RenderProfile& profile, const ClipPlan& plan) {
    std::string index = number_text(plan.index);
    std::string width = number_text(profile.width);
    std::string height = number_text(profile.height);
    return "[" + index + ":v]fps=" + number_text(profile.fps_num) + "/" +
           number_text(profile.fps_den) + ",trim=start_frame=" + number_text(plan.start_frame) +
           ":end_frame=" + number_text(plan.end_frame) + ",setpts=PTS-STARTPTS,scale=" + width +
           ":" + height + ":force_original_aspect_ratio=decrease,pad=" + width + ":" + height +
           ":(ow-iw)/2:(oh-ih)/2,format=yuv420p[v" + index + "]";
}

std::string audio_chain(const ClipPlan& plan) {
    std::string index = number_text(plan.index);
    if (plan.audio == AudioSource::Source) {
        return "[" + index + ":a]atrim=start=" + number_text(plan.start_seconds) +
               ":duration=" + number_text(plan.duration_seconds) +
               ",asetpts=PTS-STARTPTS,aresample=48000[a" + index + "]";
    }
    return "anullsrc=channel_layout=stereo:sample_rate=48000,atrim=duration=" +
           number_text(plan.duration_seconds) + "[a" + index + "]";
}

std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == from) {
            out.append(to);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The filter's option parser drops white space at either end of a value
// unless it is escaped; inside the name it is kept as it is.
std::string escape_end_white_space(std::string_view text) {
    auto is_white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t begin = 0;
    while (begin < text.size() && is_white(text[begin])) ++begin;
    std::size_t end = text.size();
    while (end > begin && is_white(text[end - 1])) --end;
    std::string out;
    out.reserve(text.size() + 2 * (begin + text.size() - end));
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i < begin || i >= end) out.push_back('\\');
        out.push_back(text[i]);
    }
    return out;
}

std::string placeholder_picture(const RenderProfile& profile) {
    return "color=c=black:s=" + number_text(profile.width) + "x" + number_text(profile.height) +
           ":r=" + number_text(profile.fps_num) + "/" + number_text(profile.fps_den);
}

}  // namespace

FilterGraph build_filter_graph(const RenderProfile& profile, const std::vector<ClipPlan>& plans,
                               std::optional<std::string_view> subtitles) {
    FilterGraph result;
    std::string pads;
    for (const ClipPlan& plan : plans) {
        result.graph.append(video_chain(profile, plan));
        result.graph.push_back(';');
        result.graph.append(audio_chain(plan));
        result.graph.push_back(';');
        std::string index = number_text(plan.index);
        pads.append("[v" + index + "][a" + index + "]");
    }
    result.graph.append(pads);
    result.graph.append("concat=n=" + number_text(static_cast<std::uint64_t>(plans.size())) +
                        ":v=1:a=1[vout][aout]");
    if (subtitles) {
        // The graph parser reads a single-quoted run literally up to the next
        // quote, so a quote inside the path closes the run, is given escaped,
        // and the run reopens.
        result.graph.append(";[vout]subtitles='");
        result.graph.append(replace_all(escape_subtitle_path(*subtitles), '\'', "'\\''"));
        result.graph.append("'[vsub]");
        result.output_label = "[vsub]";
    } else {
        result.output_label = "[vout]";
    }
    return result;
}

std::string escape_subtitle_path(std::string_view path) {
    // Backslashes go first, so the ones added after them survive, and the
    // path is judged as the filter will read it: a local file, never a URL.
    std::string escaped = replace_all(path, '\\', "/");
    if (cli::read_as_url(escaped)) escaped.insert(0, "./");
    escaped = replace_all(escaped, ':', "\\:");
    escaped = replace_all(escaped, '\'', "\\'");
    escaped = replace_all(escaped, '=', "\\=");
    return escape_end_white_space(escaped);
}

std::string temp_output_path(std::string_view output_path, std::string_view render_id) {
    std::string path(output_path);
    path.append(".tmp-");
    path.append(replace_all(render_id, '/', "_"));
    path.append(".mp4");
    return path;
}

platform::Command build_encoder_command(std::string program, const RenderProfile& profile,
                                        const std::vector<ClipPlan>& plans,
                                        std::optional<std::string_view> subtitles,
                                        std::string_view render_id, std::string_view output_path) {
    platform::Command command{std::move(program),
                              {"-v", "error", "-progress", "pipe:2", "-nostats"}};
    auto& args = command.args;
    for (const ClipPlan& plan : plans) {
        if (plan.source) {
            std::string input = cli::file_argument(*plan.source, cli::ColonPaths::AsFiles);
            // The file that validation found, not a sequence of others named after it.
            if (cli::read_as_image_sequence(input)) args.insert(args.end(), {"-pattern_type", "none"});
            args.insert(args.end(), {"-i", std::move(input)});
        } else {
            args.insert(args.end(), {"-f", "lavfi", "-i", placeholder_picture(profile)});
        }
    }
    FilterGraph graph = build_filter_graph(profile, plans, subtitles);
    args.insert(args.end(), {"-filter_complex", std::move(graph.graph), "-map",
                             std::move(graph.output_label), "-map", "[aout]"});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-c:a", "aac",
                             "-ar", "48000", "-movflags", "+faststart"});
    std::string temp_path = temp_output_path(output_path, render_id);
    args.insert(args.end(), {"-y", cli::file_argument(temp_path, cli::ColonPaths::AsFiles)});
    return command;
}

}  // namespace teska::render
