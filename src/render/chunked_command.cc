#include "render/chunked_command.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cli/tool_arguments.h"
#include "render/encoder_command.h"

namespace teska::render {

namespace {

constexpr std::uint64_t MICROSECONDS = 1000000;

constexpr std::string_view WHOLE_LEN = "apad=whole_len=";

// The samples of sound the single run pads its whole timeline of `frames`
// frames to, read from the tail it writes.
std::uint64_t padded_samples(const RenderProfile& profile, std::uint64_t frames) {
    std::string tail = output_tail(profile, 0, frames);
    std::size_t at = tail.rfind(WHOLE_LEN) + WHOLE_LEN.size();
    return std::strtoull(tail.c_str() + at, nullptr, 10);
}

std::string seconds_text(std::uint64_t microseconds) {
    std::string fraction = std::to_string(microseconds % MICROSECONDS);
    fraction.insert(0, 6 - fraction.size(), '0');
    return std::to_string(microseconds / MICROSECONDS) + "." + fraction;
}

}  // namespace

std::vector<Chunk> split_into_chunks(const std::vector<ClipPlan>& plans,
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
        start_frame += chunk.frames;
        chunks.push_back(chunk);
    }
    return chunks;
}

ChunkFiles chunk_files(std::size_t index) {
    std::string stem = "part" + std::to_string(index);
    return ChunkFiles{stem + ".mp4", stem + ".wav", stem + ".graph"};
}

std::string in_private_directory(std::string_view name) {
    return platform::handed_descriptor_path(0) + "/" + std::string(name);
}

std::uint64_t frame_time_us(std::uint64_t frame, const RenderProfile& profile) {
    double rate = profile.frame_rate();
    if (!(rate > 0) || std::isinf(rate)) return 0;
    return static_cast<std::uint64_t>(
        std::llround(static_cast<double>(frame) * static_cast<double>(MICROSECONDS) / rate));
}

std::string chunk_graph(const RenderProfile& profile, const std::vector<ClipPlan>& plans,
                        const Chunk& chunk, std::optional<std::string_view> subtitles) {
    std::string graph;
    for (std::size_t j = 0; j < chunk.count; ++j) {
        const ClipPlan& plan = plans[chunk.first + j];
        graph.append(video_chain(profile, plan, j) + ";" + audio_chain(plan, j) + ";");
    }
    // The sound is padded to the chunk's end, as the join of the single run
    // pads it between clips, so the next chunk's sound starts with its picture.
    // Its length is the difference of the two ends' positions on the
    // timeline, each rounded to a sample as the single run rounds them, so
    // that at rates where a frame is no whole number of samples the rounding
    // never adds up over the joins.
    std::string tail = output_tail(profile, chunk.count, chunk.frames);
    std::size_t length_at = tail.rfind(WHOLE_LEN) + WHOLE_LEN.size();
    std::size_t length_end = tail.find('[', length_at);
    std::uint64_t begin = padded_samples(profile, chunk.start_frame);
    std::uint64_t end = padded_samples(profile, chunk.start_frame + chunk.frames);
    tail.replace(length_at, length_end - length_at, number_text(end - begin));
    graph.append(tail);
    if (subtitles) {
        // The subtitles are timed on the timeline's clock: the chunk's pictures
        // are shifted to their place in it and back.
        std::string single = build_filter_graph(profile, {}, subtitles).graph;
        std::string stage = single.substr(single.find(";[vout]") + 7);
        stage.erase(stage.size() - std::string_view("[vsub]").size());
        graph.append(";[vout]setpts=PTS+" + number_text(frame_time_us(chunk.start_frame, profile)) +
                     "," + stage + ",setpts=PTS-STARTPTS[vsub]");
    }
    return graph;
}

platform::Command build_chunk_command(std::string program, const RenderProfile& profile,
                                      const std::vector<ClipPlan>& plans, const Chunk& chunk,
                                      std::optional<std::string_view> subtitles,
                                      const ChunkFiles& files, bool graph_in_file,
                                      unsigned encoder_threads) {
    // The single run's own command for these clips gives the inputs and the
    // video options, so that the two can never drift apart.
    auto first = plans.begin() + static_cast<std::ptrdiff_t>(chunk.first);
    std::vector<ClipPlan> own(first, first + static_cast<std::ptrdiff_t>(chunk.count));
    for (std::size_t j = 0; j < own.size(); ++j) own[j].index = j;
    platform::Command single =
        build_encoder_command(std::move(program), profile, own, std::nullopt, "");
    const std::vector<std::string>& from = single.args;
    auto at = [&from](std::string_view arg) {
        return static_cast<std::size_t>(std::find(from.begin(), from.end(), arg) - from.begin());
    };
    std::size_t graph_at = at("-filter_complex");
    // After the graph and its two maps come the picture's options, then the sound's.
    std::size_t video_at = graph_at + 6;
    std::size_t audio_at = at("-c:a");

    platform::Command command{std::move(single.program),
                              {"-v", "error", "-progress", "pipe:2", "-nostats"}};
    auto& args = command.args;
    for (std::size_t i = 5; i < graph_at; ++i) {
        // A decoder thread per input: the chunks already keep the cores busy,
        // and each extra frame thread holds frames of its own.
        bool generated = i >= 7 && from[i - 2] == "-f" && from[i - 1] == "lavfi";
        if (from[i] == "-i" && !generated) args.insert(args.end(), {"-threads", "1"});
        args.push_back(from[i]);
    }
    std::string graph = chunk_graph(profile, plans, chunk, subtitles);
    if (graph_in_file) {
        args.insert(args.end(), {"-filter_complex_script", in_private_directory(files.graph)});
    } else {
        args.insert(args.end(), {"-filter_complex", std::move(graph)});
    }
    args.insert(args.end(), {"-map", subtitles ? "[vsub]" : "[vout]"});
    args.insert(args.end(), from.begin() + static_cast<std::ptrdiff_t>(video_at),
                from.begin() + static_cast<std::ptrdiff_t>(audio_at));
    if (encoder_threads > 0) {
        args.insert(args.end(), {"-threads:v", number_text(std::uint64_t{encoder_threads})});
    }
    args.insert(args.end(), {"-y", in_private_directory(files.video)});
    // The sound is encoded once for the whole timeline at the join; AAC
    // encoded per chunk drifts at every join.
    args.insert(args.end(), {"-map", "[aout]", "-c:a", "pcm_f32le", "-rf64", "auto",
                             in_private_directory(files.audio)});
    return command;
}

std::string concat_list(const std::vector<std::string>& files, const std::vector<Chunk>& chunks,
                        const RenderProfile& profile, bool with_durations) {
    std::string list = "ffconcat version 1.0\n";
    for (std::size_t k = 0; k < files.size(); ++k) {
        list.append("file " + files[k] + "\n");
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

platform::Command build_join_command(std::string program, std::string_view written) {
    return platform::Command{std::move(program),
                             {"-v",
                              "error",
                              "-nostats",
                              "-f",
                              "concat",
                              "-safe",
                              "0",
                              "-i",
                              in_private_directory(VIDEO_LIST),
                              "-f",
                              "concat",
                              "-safe",
                              "0",
                              "-i",
                              in_private_directory(AUDIO_LIST),
                              "-map",
                              "0:v",
                              "-map",
                              "1:a",
                              "-c:v",
                              "copy",
                              "-c:a",
                              "aac",
                              "-ar",
                              "48000",
                              "-movflags",
                              "+faststart",
                              "-f",
                              "mp4",
                              "-y",
                              cli::file_argument(written, cli::ColonPaths::AsFiles)}};
}

}  // namespace teska::render
