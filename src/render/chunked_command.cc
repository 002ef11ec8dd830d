#include "render/chunked_command.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "cli/tool_arguments.h"
#include "render/command_pieces.h"

namespace teska::render {

namespace {

constexpr std::uint64_t MICROSECONDS = 1000000;

std::string base_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Inside the list's single quotes everything is literal but the quote itself.
std::string quoted_entry(std::string_view name) {
    std::string out = "'./";
    for (char c : name) {
        if (c == '\'') {
            out.append("'\\''");
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string seconds_text(std::uint64_t microseconds) {
    std::string fraction = std::to_string(microseconds % MICROSECONDS);
    fraction.insert(0, 6 - fraction.size(), '0');
    return std::to_string(microseconds / MICROSECONDS) + "." + fraction;
}

}  // namespace

std::vector<Chunk> split_into_chunks(const RenderProfile& profile,
                                     const std::vector<ClipPlan>& plans,
                                     std::uint64_t chunk_clips) {
    std::vector<Chunk> chunks;
    if (chunk_clips == 0) chunk_clips = 1;
    std::uint64_t start_frame = 0;
    for (std::size_t first = 0; first < plans.size(); first += chunk_clips) {
        Chunk chunk;
        chunk.first = first;
        chunk.count = std::min<std::size_t>(chunk_clips, plans.size() - first);
        chunk.start_frame = start_frame;
        for (std::size_t i = first; i < first + chunk.count; ++i) {
            chunk.frames += plans[i].frame_count;
        }
        // The sound is padded to the chunk's end, as the join of the single
        // run pads it between clips, so the next chunk's sound starts with
        // its picture.
        chunk.samples = sound_samples(profile, chunk.start_frame, chunk.frames);
        start_frame += chunk.frames;
        chunks.push_back(chunk);
    }
    return chunks;
}

ChunkFiles chunk_files(std::string_view temp_path, std::size_t index) {
    std::string stem = std::string(temp_path) + ".part" + std::to_string(index);
    return ChunkFiles{stem + ".mp4", stem + ".wav", stem + ".graph"};
}

std::string video_list_path(std::string_view temp_path) {
    return std::string(temp_path) + ".video.ffconcat";
}

std::string audio_list_path(std::string_view temp_path) {
    return std::string(temp_path) + ".audio.ffconcat";
}

std::uint64_t frame_time_us(std::uint64_t frame, const RenderProfile& profile) {
    double rate = profile.frame_rate();
    if (!(rate > 0) || std::isinf(rate)) return 0;
    return static_cast<std::uint64_t>(
        std::llround(static_cast<double>(frame) * static_cast<double>(MICROSECONDS) / rate));
}

FilterGraph chunk_graph(const RenderProfile& profile, const std::vector<ClipPlan>& plans,
                        const Chunk& chunk, std::optional<std::string_view> subtitles) {
    std::span<const ClipPlan> own(plans.data() + chunk.first, chunk.count);
    FilterGraph result{clip_chains(profile, own) + join_tail(profile, chunk.count, chunk.samples),
                       std::string(PICTURE_LABEL)};
    if (subtitles) {
        // The subtitles are timed on the timeline's clock: the chunk's pictures
        // are shifted to their place in it and back.
        result.graph.append(";" + std::string(PICTURE_LABEL) + "setpts=PTS+" +
                            number_text(frame_time_us(chunk.start_frame, profile)) + "," +
                            subtitle_filter(*subtitles) + ",setpts=PTS-STARTPTS" +
                            std::string(SUBTITLED_LABEL));
        result.output_label = SUBTITLED_LABEL;
    }
    return result;
}

platform::Command build_chunk_command(std::string program, const RenderProfile& profile,
                                      const std::vector<ClipPlan>& plans, const Chunk& chunk,
                                      const FilterGraph& graph, GraphPlacement placement,
                                      const ChunkFiles& files, unsigned encoder_threads) {
    platform::Command command{std::move(program), {}};
    Args& args = command.args;
    append_leading_options(args);
    // A decoder thread per input: the chunks already keep the cores busy.
    std::span<const ClipPlan> own(plans.data() + chunk.first, chunk.count);
    append_inputs(args, profile, own, DecoderThreads::One);
    if (placement == GraphPlacement::Argument) {
        append_graph(args, graph.graph);
    } else {
        args.insert(args.end(), {"-filter_complex_script",
                                 cli::file_argument(files.graph, cli::ColonPaths::AsFiles)});
    }
    args.insert(args.end(), {"-map", graph.output_label});
    append_video_options(args);
    if (encoder_threads > 0) {
        args.insert(args.end(), {"-threads:v", number_text(std::uint64_t{encoder_threads})});
    }
    append_output(args, files.video);
    // The sound is encoded once for the whole timeline at the join; AAC
    // encoded per chunk drifts at every join.
    args.insert(args.end(), {"-map", std::string(SOUND_LABEL), "-c:a", "pcm_f32le", "-rf64", "auto",
                             cli::file_argument(files.audio, cli::ColonPaths::AsFiles)});
    return command;
}

std::string concat_list(const std::vector<std::string>& files, const std::vector<Chunk>& chunks,
                        const RenderProfile& profile, bool with_durations) {
    std::string list = "ffconcat version 1.0\n";
    for (std::size_t k = 0; k < files.size(); ++k) {
        list.append("file " + quoted_entry(base_name(files[k])) + "\n");
        if (!with_durations) continue;
        // Each duration is the difference of two rounded frame times, so the
        // rounding never adds up over many chunks.
        const Chunk& chunk = chunks[k];
        std::uint64_t begin = frame_time_us(chunk.start_frame, profile);
        std::uint64_t end = frame_time_us(chunk.start_frame + chunk.frames, profile);
        list.append("duration " + seconds_text(end - begin) + "\n");
    }
    return list;
}

platform::Command build_join_command(std::string program, std::string_view video_list,
                                     std::string_view audio_list, std::string_view temp_path) {
    platform::Command command{std::move(program), {"-v", "error", "-nostats"}};
    Args& args = command.args;
    for (std::string_view list : {video_list, audio_list}) {
        args.insert(args.end(), {"-f", "concat", "-safe", "0", "-i",
                                 cli::file_argument(list, cli::ColonPaths::AsFiles)});
    }
    // The pictures are copied as the chunks encoded them.
    args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "copy"});
    append_aac_options(args);
    append_mp4_options(args);
    append_output(args, temp_path);
    return command;
}

}  // namespace teska::render
