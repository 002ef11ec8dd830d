/*
 * Cuts a timeline into runs of clips and builds the commands that render and join them, handing
 * back commands and list texts without starting a process or writing a file.
 * build_chunked_commands shows the whole path: it splits the plans, makes each chunk's pieces
 * once, derives a sound run and a picture encoder from them, and then adds the soundtrack's
 * encoder and the join. Chunks, files, sounds and encoders are tied together only by their
 * position, so their order must be kept. A graph too long for its command is returned beside it as
 * text, to be written before that command starts.
 */
#include "render/chunked_command.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "cli/tool_arguments.h"
#include "render/argument_fit.h"
#include "render/command_pieces.h"

namespace teska::render {

std::vector<Chunk> split_into_chunks(const RenderProfile& profile,
                                     const std::vector<ClipPlan>& plans, std::uint64_t chunk_clips,
                                     std::uint64_t chunk_frames) {
    std::vector<Chunk> chunks;
    // With zero the inner loop would take no clip, `first` would not advance and the outer loop
    // would not end.
    if (chunk_clips == 0) chunk_clips = 1;
    std::uint64_t start_frame = 0;
    for (std::size_t first = 0; first < plans.size();) {
        Chunk chunk;
        chunk.first = first;
        chunk.start_frame = start_frame;
        // The frame limit is tested before a clip is added, so a chunk can pass it with its last
        // clip, and clips are not split. Three clips of 40 frames with chunk_frames 60 and
        // chunk_clips 10 give chunks of 80 and 40 frames, starting at frames 0 and 80.
        while (first < plans.size() && chunk.count < chunk_clips &&
               (chunk_frames == 0 || chunk.count == 0 || chunk.frames < chunk_frames)) {
            chunk.frames += plans[first++].frame_count;
            ++chunk.count;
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

// Index 2 with raw sound gives part2.mp4, part2.f32, part2.graph and part2.sound-graph. Only the
// index keeps the names of different chunks apart, so it must not repeat within one directory.
ChunkFiles chunk_files(std::size_t index, SoundPart sound) {
    std::string stem = "part" + std::to_string(index);
    return ChunkFiles{stem + ".mp4", stem + (sound == SoundPart::Wav ? ".wav" : ".f32"),
                      stem + ".graph", sound, stem + ".sound-graph"};
}

// The part views the clips inside `plans` instead of copying them: `plans` must outlive it and not
// be resized meanwhile, and first + count must not exceed its size.
TimelinePart part_of(const std::vector<ClipPlan>& plans, const Chunk& chunk) {
    return TimelinePart{std::span<const ClipPlan>(plans.data() + chunk.first, chunk.count),
                        chunk.start_frame, chunk.frames, chunk.samples};
}

FilterGraph chunk_graph(const RenderProfile& profile, const std::vector<ClipPlan>& plans,
                        const Chunk& chunk, std::optional<std::string_view> subtitles) {
    return part_graph(profile, part_of(plans, chunk), subtitles);
}

platform::Command build_chunk_command(std::string program, const Args& inputs,
                                      const FilterGraph& graph, GraphPlacement placement,
                                      const ChunkFiles& files, unsigned encoder_threads,
                                      const Args& after_output) {
    platform::Command command{std::move(program), {}};
    Args& args = command.args;
    append_leading_options(args);
    args.insert(args.end(), inputs.begin(), inputs.end());
    if (placement == GraphPlacement::Argument) {
        args.insert(args.end(), {"-filter_complex", graph.graph});
    } else {
        args.insert(args.end(), {"-filter_complex_script", in_private_directory(files.graph)});
    }
    // ffmpeg applies options to the output named after them, so the order matters: the picture's
    // map and encoder options stand before files.video, and the sound's own map and codec follow
    // it, before files.audio.
    args.insert(args.end(), {"-map", graph.output_label});
    append_video_options(args);
    if (encoder_threads > 0) {
        args.insert(args.end(), {"-threads:v", std::to_string(encoder_threads)});
    }
    append_output(args, in_private_directory(files.video));
    // Unless its sound is made apart, it is encoded once for the whole
    // timeline at the join; AAC encoded per chunk drifts at every join.
    if (files.sound == SoundPart::Wav) {
        // A plain WAV header holds 32-bit sizes; with "auto" the muxer can switch to RF64 when the
        // sound outgrows them.
        args.insert(args.end(), {"-map", std::string(SOUND_LABEL), "-c:a", "pcm_f32le", "-rf64",
                                 "auto", in_private_directory(files.audio)});
    }
    args.insert(args.end(), after_output.begin(), after_output.end());
    return command;
}

platform::Command build_chunk_sound_command(std::string program, const Args& inputs,
                                            const FilterGraph& graph, GraphPlacement placement,
                                            const ChunkFiles& files, const Args& after_output) {
    platform::Command command{std::move(program), {"-v", "error", "-nostats"}};
    Args& args = command.args;
    args.insert(args.end(), inputs.begin(), inputs.end());
    if (placement == GraphPlacement::Argument) {
        args.insert(args.end(), {"-filter_complex", graph.graph});
    } else {
        args.insert(args.end(),
                    {"-filter_complex_script", in_private_directory(files.sound_graph)});
    }
    // Raw samples carry no header, so the format is named here and again by
    // build_soundtrack_command, which reads them. A change to the sample format on one side must
    // be made on the other too.
    args.insert(args.end(), {"-map", graph.output_label, "-c:a", "pcm_f32le", "-f", "f32le"});
    append_output(args, in_private_directory(files.audio));
    args.insert(args.end(), after_output.begin(), after_output.end());
    return command;
}

ChunkEncoder chunk_encoder(const std::string& program, PartPieces pieces, const ChunkFiles& files,
                           unsigned encoder_threads) {
    // With its sound made apart, the encoder neither decodes nor filters
    // any sound: its graph and inputs are the pictures' alone.
    const bool pictures_only = files.sound == SoundPart::Raw;
    // A reference into this function's own copy of the pieces, which is why the graph's text can
    // be moved out at the end.
    FilterGraph& graph = pictures_only ? pieces.picture_graph : pieces.graph;
    Args after;
    if (pictures_only) {
        // picture_inputs counts arguments, not input files. Cutting from the end leaves the
        // numbers of the remaining inputs unchanged, so the labels in the picture graph still
        // point to the right ones.
        pieces.inputs.resize(pieces.picture_inputs);
        after = std::move(pieces.picture_run_output);
    }
    ChunkEncoder encoder{
        build_chunk_command(program, pieces.inputs, graph, GraphPlacement::Argument, files,
                            encoder_threads, after),
        std::nullopt, pieces.duration_us};
    // An empty graph_file tells the caller that there is nothing to write before the run.
    if (command_fits(encoder.command)) return encoder;
    encoder.command = build_chunk_command(program, pieces.inputs, graph, GraphPlacement::File,
                                          files, encoder_threads, after);
    // The text is moved only after the last build: the first command needed it as an argument, and
    // the second still read the output label beside it.
    encoder.graph_file = std::move(graph.graph);
    return encoder;
}

ChunkEncoder build_chunk_encoder(const std::string& program, const RenderProfile& profile,
                                 const std::vector<ClipPlan>& plans, const Chunk& chunk,
                                 std::optional<std::string_view> subtitles, const ChunkFiles& files,
                                 unsigned encoder_threads) {
    return chunk_encoder(program, part_pieces(profile, part_of(plans, chunk), subtitles), files,
                         encoder_threads);
}

ChunkEncoder build_chunk_sound(const std::string& program, const PartPieces& pieces,
                               const ChunkFiles& files) {
    const FilterGraph& graph = pieces.sound_graph;
    const Args& after = pieces.sound_run_output;
    ChunkEncoder run{build_chunk_sound_command(program, pieces.inputs, graph,
                                               GraphPlacement::Argument, files, after),
                     std::nullopt, pieces.duration_us};
    if (command_fits(run.command)) return run;
    run.command = build_chunk_sound_command(program, pieces.inputs, graph, GraphPlacement::File,
                                            files, after);
    // Copied, not moved, because the same pieces go on to serve the chunk's picture encoder.
    run.graph_file = graph.graph;
    return run;
}

// The input is a headerless pipe, so its format, rate and layout must stand before "-i". Progress
// reports share standard error with the error messages, so whoever reads it has to tell them
// apart.
platform::Command build_soundtrack_command(std::string program) {
    // The chunks' sound as their graphs end it: stereo float at 48 kHz.
    platform::Command command{
        std::move(program),
        {"-v", "error", "-progress", "pipe:2", "-nostats", "-f", "f32le", "-ar", "48000",
         "-ch_layout", "stereo", "-i", "pipe:0", "-map", "0:a"}};
    append_aac_options(command.args);
    // Named outright because ffmpeg would otherwise choose its ipod muxer from the .m4a ending.
    command.args.insert(command.args.end(), {"-f", "mp4"});
    append_output(command.args, in_private_directory(SOUNDTRACK));
    return command;
}

namespace {

// The list of `files`, each followed by its duration when they are given.
std::string list_of(const std::vector<std::string>& files,
                    const std::vector<std::uint64_t>* durations_us) {
    std::string list = "ffconcat version 1.0\n";
    for (std::size_t k = 0; k < files.size(); ++k) {
        list.append("file " + files[k] + "\n");
        if (durations_us != nullptr) {
            // The demuxer places the next file by this duration instead of the length found in the
            // file, so small differences do not add up along the timeline. The durations are
            // indexed like `files` and need an entry for each of them.
            list.append("duration " + seconds_text((*durations_us)[k]) + "\n");
        }
    }
    return list;
}

}  // namespace

std::string concat_list(const std::vector<std::string>& files, const std::vector<Chunk>& chunks,
                        const RenderProfile& profile, ListDurations durations) {
    if (durations == ListDurations::Omitted) return list_of(files, nullptr);
    std::vector<std::uint64_t> lengths;
    for (const Chunk& chunk : chunks) {
        // Only the start frame and frame count are set; the part has no clips and a default sample
        // count, so the duration must not come to depend on those.
        lengths.push_back(
            part_duration_us(profile, TimelinePart{{}, chunk.start_frame, chunk.frames}));
    }
    return list_of(files, &lengths);
}

// Element k of `files` and of `encoders` must describe the same chunk, since names and durations
// are paired by position alone.
JoinParts join_parts(std::string program, const std::vector<ChunkFiles>& files,
                     const std::vector<ChunkEncoder>& encoders) {
    std::vector<std::string> videos;
    for (const ChunkFiles& names : files) videos.push_back(names.video);
    std::vector<std::uint64_t> durations;
    for (const ChunkEncoder& encoder : encoders) durations.push_back(encoder.duration_us);
    platform::Command command{std::move(program),
                              {"-v", "error", "-progress", "pipe:2", "-nostats"}};
    // The maps below rely on the order of the inputs: 0 is the video list and 1 the soundtrack.
    Args& args = command.args;
    // The video's packets are copied byte for byte, as the chunks' checks
    // read them: the parts share one encoder's parameters, so nothing needs
    // converting to join them.
    args.insert(args.end(),
                {"-f", "concat", "-safe", "0", "-auto_convert", "0", "-i",
                 cli::file_argument(in_private_directory(VIDEO_LIST), cli::ColonPaths::AsFiles),
                 "-i", in_private_directory(SOUNDTRACK)});
    // Both copied: the pictures as the chunks encoded them, the sound as its
    // one encoder made it.
    args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-c", "copy"});
    append_mp4_options(args);
    // The temporary file is the join's descriptor 4, after the directory.
    append_output(args, platform::handed_descriptor_path(1));
    return JoinParts{list_of(videos, &durations), std::move(command)};
}

ChunkedCommands build_chunked_commands(const std::string& program, const RenderProfile& profile,
                                       const std::vector<ClipPlan>& plans,
                                       const RenderBudget& budget,
                                       std::optional<std::string_view> subtitles) {
    ChunkedCommands built;
    // Empty `plans` give no chunks; the soundtrack and join commands are still built, and the
    // video list then holds just its header line.
    built.chunks = split_into_chunks(profile, plans, budget.chunk_clips, budget.chunk_frames);
    for (std::size_t k = 0; k < built.chunks.size(); ++k) {
        built.files.push_back(chunk_files(k, SoundPart::Raw));
        PartPieces pieces = part_pieces(profile, part_of(plans, built.chunks[k]), subtitles);
        // The sound run must be built first: the next call moves the pieces away, inputs and
        // graphs included.
        built.sounds.push_back(build_chunk_sound(program, pieces, built.files[k]));
        built.encoders.push_back(
            chunk_encoder(program, std::move(pieces), built.files[k], budget.encoder_threads));
    }
    built.soundtrack = build_soundtrack_command(program);
    // The join comes after the loop because its list takes each chunk's duration from the finished
    // encoders.
    built.join = join_parts(program, built.files, built.encoders);
    return built;
}

// Unlike join_parts, this reads the sound as a second concat list, and the caller supplies both
// lists by path.
platform::Command build_join_command(std::string program, std::string_view video_list,
                                     std::string_view audio_list, std::string_view temp_path) {
    platform::Command command{std::move(program), {"-v", "error", "-nostats"}};
    Args& args = command.args;
    // The video's packets are copied byte for byte, as the chunks' checks
    // read them: the parts share one encoder's parameters, so nothing needs
    // converting to join them.
    args.insert(args.end(), {"-f", "concat", "-safe", "0", "-auto_convert", "0", "-i",
                             cli::file_argument(video_list, cli::ColonPaths::AsFiles)});
    args.insert(args.end(), {"-f", "concat", "-safe", "0", "-i",
                             cli::file_argument(audio_list, cli::ColonPaths::AsFiles)});
    // The pictures are copied as the chunks encoded them.
    args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "copy"});
    // The sound is encoded at this point, where join_parts copies AAC that is already made; hence
    // "copy" above is limited to the video.
    append_aac_options(args);
    append_mp4_options(args);
    append_output(args, temp_path);
    return command;
}

}  // namespace teska::render
