/*
 * Builds the argument list of the one encoder run over the whole timeline; nothing is started
 * here. The graph comes first, since the maps must name the picture label it ends in, and that
 * label depends on the subtitles. The caller passes the temporary path in, so the command builder
 * does not derive it.
 */
#include "render/encoder_command.h"

namespace teska::render {

FilterGraph build_filter_graph(const RenderProfile& profile, const Timeline& timeline,
                               std::optional<std::string_view> subtitles) {
    FilterGraph result;
    result.graph = clip_chains(profile, timeline.plans);
    result.graph.append(join_tail(profile, timeline.plans.size(), timeline.samples));
    result.output_label = PICTURE_LABEL;
    if (subtitles) {
        // Another link of the graph: the filter consumes [vout], so the map has to name [vsub]
        // from here on.
        result.graph.append(";" + std::string(PICTURE_LABEL) + subtitle_filter(*subtitles) +
                            std::string(SUBTITLED_LABEL));
        result.output_label = SUBTITLED_LABEL;
    }
    return result;
}

std::string temp_output_path(std::string_view output_path, std::string_view render_id) {
    std::string path(output_path);
    path.append(".tmp-");
    // Only the id is rewritten: "out/film.mp4" with id "a/b" gives "out/film.mp4.tmp-a_b.mp4".
    for (char c : render_id) path.push_back(c == '/' ? '_' : c);
    path.append(".mp4");
    return path;
}

platform::Command build_encoder_command(std::string program, const RenderProfile& profile,
                                        const Timeline& timeline,
                                        std::optional<std::string_view> subtitles,
                                        std::string_view temp_path) {
    FilterGraph graph = build_filter_graph(profile, timeline, subtitles);
    platform::Command command{std::move(program), {}};
    Args& args = command.args;
    append_leading_options(args);
    append_inputs(args, profile, timeline.plans, DecoderThreads::EncodersChoice);
    append_graph(args, std::move(graph.graph));
    // Maps and encoding options apply to the output named after them, so they stand between the
    // inputs and the path.
    args.insert(args.end(),
                {"-map", std::move(graph.output_label), "-map", std::string(SOUND_LABEL)});
    append_video_options(args);
    append_aac_options(args);
    append_mp4_options(args);
    append_output(args, temp_path);
    return command;
}

}  // namespace teska::render
