#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "render/encoder_command.h"
#include "render/render_budget.h"
#include "render/render_profile.h"

namespace teska::render {

// A run of consecutive clips encoded by one encoder into its own part files.
struct Chunk {
    std::size_t first = 0;          // index of its first clip
    std::size_t count = 0;          // clips in it
    std::uint64_t frames = 0;       // the sum of its clips' windows
    std::uint64_t start_frame = 0;  // frames of the timeline before it
    std::uint64_t samples = 0;      // its sound's length: sound_samples over its frames
};

// Consecutive runs of `chunk_clips` clips (the last one may be shorter), each
// ended early once it holds `chunk_frames` frames unless that is 0.
std::vector<Chunk> split_into_chunks(const RenderProfile& profile,
                                     const std::vector<ClipPlan>& plans, std::uint64_t chunk_clips,
                                     std::uint64_t chunk_frames = 0);

// The part files of chunk `index`: their names in the attempt's private
// directory, where nobody else can make, swap or remove a name. Every tool of
// the chunked path is handed that directory as its descriptor 3 and opens
// the files by in_private_directory(name).
//
// The sound is 32-bit float PCM: either in WAV, written by the chunk's own
// encoder (parts that are kept and joined later), or raw, stereo at 48 kHz,
// written by a run of the chunk's sound alone (parts fed to the soundtrack's
// encoder while the pictures encode); then the chunk's encoder writes only
// the pictures.
enum class SoundPart { Wav, Raw };
struct ChunkFiles {
    std::string video;  // H.264 alone, in MP4
    std::string audio;  // the sound, as `sound` says
    std::string graph;  // the filter graph, when it is too long for one argument
    SoundPart sound = SoundPart::Wav;
    std::string sound_graph;  // the same for the run of its sound (Raw)
};
ChunkFiles chunk_files(std::size_t index, SoundPart sound = SoundPart::Wav);
// The concat demuxer's lists of every chunk's video and audio.
inline constexpr std::string_view VIDEO_LIST = "video.ffconcat";
inline constexpr std::string_view AUDIO_LIST = "audio.ffconcat";
// The whole timeline's sound in AAC, made while the chunks encode.
inline constexpr std::string_view SOUNDTRACK = "soundtrack.m4a";

// The chunk's clips as a part of the timeline.
TimelinePart part_of(const std::vector<ClipPlan>& plans, const Chunk& chunk);

// The chunk's filter graph (see part_graph).
FilterGraph chunk_graph(const RenderProfile& profile, const std::vector<ClipPlan>& plans,
                        const Chunk& chunk, std::optional<std::string_view> subtitles);

// Where a chunk's encoder reads its graph from.
enum class GraphPlacement {
    Argument,  // the graph itself, as one argument
    File,      // ChunkFiles::graph, which the caller has written
};

// One chunk's encoder: its `inputs` and `graph` (see part_pieces), the graph
// placed as asked, the single run's H.264 options (with `encoder_threads`
// threads unless 0) into files.video and float PCM into files.audio, all in
// the private directory (its descriptor is the caller's to hand over as the
// tool's descriptor 3); with files.sound Raw no sound is written. Then
// `after_output` (for pictures alone, the pieces' picture_run_output).
platform::Command build_chunk_command(std::string program, const Args& inputs,
                                      const FilterGraph& graph, GraphPlacement placement,
                                      const ChunkFiles& files, unsigned encoder_threads,
                                      const Args& after_output);

// One chunk's encoder as it is run, from the chunk's pieces (see
// part_pieces): its graph as an argument, or, where that
// command would not fit execve's limits, read from files.graph, whose
// content is then `graph_file`, for the caller to write first; and the
// chunk's length on the timeline's clock, as the join lists it. With
// files.sound Raw it encodes the pictures alone (picture_graph, the clips'
// own inputs), the sound being made by its own run.
struct ChunkEncoder {
    platform::Command command;
    std::optional<std::string> graph_file;
    std::uint64_t duration_us = 0;
};
ChunkEncoder chunk_encoder(const std::string& program, PartPieces pieces, const ChunkFiles& files,
                           unsigned encoder_threads);
// The same for the chunk of `plans`, its pieces made here.
ChunkEncoder build_chunk_encoder(const std::string& program, const RenderProfile& profile,
                                 const std::vector<ClipPlan>& plans, const Chunk& chunk,
                                 std::optional<std::string_view> subtitles, const ChunkFiles& files,
                                 unsigned encoder_threads);

// The run of a chunk's sound alone (files.sound Raw): the chunk encoder's
// `inputs`, `graph` (its pieces' sound_graph) placed as asked (the file is
// files.sound_graph), raw float PCM into files.audio, then `after_output`
// (the pieces' sound_run_output). The pictures of the inputs are not
// decoded: nothing reads them.
platform::Command build_chunk_sound_command(std::string program, const Args& inputs,
                                            const FilterGraph& graph, GraphPlacement placement,
                                            const ChunkFiles& files, const Args& after_output);

// The run of a chunk's sound as it is run, from the chunk's `pieces`: its
// graph placed as a chunk encoder's is, the file being files.sound_graph.
ChunkEncoder build_chunk_sound(const std::string& program, const PartPieces& pieces,
                               const ChunkFiles& files);

// Whether a concat list gives each entry's duration.
enum class ListDurations { Given, Omitted };

// A concat demuxer list naming `files` (names of the worker's own, beside the
// list, none of them taken from the manifest, so nothing in them needs
// quoting) in order, with the durations of `chunks` when they are given,
// written so that the joined timestamps are the timeline's own.
std::string concat_list(const std::vector<std::string>& files, const std::vector<Chunk>& chunks,
                        const RenderProfile& profile, ListDurations durations);

// The soundtrack's encoder: the raw sound of every chunk, in timeline order,
// on its standard input, encoded once to AAC (as the join would) into
// SOUNDTRACK in the private directory (descriptor 3).
platform::Command build_soundtrack_command(std::string program);

// What the join of the chunks in `files` needs: the video's concat list
// (VIDEO_LIST, for the caller to write into the private directory, with each
// chunk's length as its encoder's says) and the
// join's command, which reads it and SOUNDTRACK through descriptor 3, copies
// both, and writes the temporary file handed to it as descriptor 4.
struct JoinParts {
    std::string video_list;
    platform::Command command;
};
JoinParts join_parts(std::string program, const std::vector<ChunkFiles>& files,
                     const std::vector<ChunkEncoder>& encoders);

// Everything the chunked shape runs, built before any of it runs: the
// timeline's chunks as the budget cuts them, their part files (the sound
// raw) and encoders, the soundtrack's encoder and the join.
struct ChunkedCommands {
    std::vector<Chunk> chunks;
    std::vector<ChunkFiles> files;
    std::vector<ChunkEncoder> encoders;
    std::vector<ChunkEncoder> sounds;  // the runs of each chunk's sound
    platform::Command soundtrack;
    JoinParts join;
};
ChunkedCommands build_chunked_commands(const std::string& program, const RenderProfile& profile,
                                       const std::vector<ClipPlan>& plans,
                                       const RenderBudget& budget,
                                       std::optional<std::string_view> subtitles);

// Joins the chunks' video by stream copy and encodes the whole timeline's
// sound once, into the temporary file as MP4 (`temp_path` is the name the
// join opens it by, such as a handed descriptor's).
platform::Command build_join_command(std::string program, std::string_view video_list,
                                     std::string_view audio_list, std::string_view temp_path);

}  // namespace teska::render
