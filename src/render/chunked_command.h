#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "render/encoder_command.h"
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

// Consecutive runs of `chunk_clips` clips (the last one may be shorter).
std::vector<Chunk> split_into_chunks(const RenderProfile& profile,
                                     const std::vector<ClipPlan>& plans, std::uint64_t chunk_clips);

// The part files of chunk `index`, named after the temporary file so that they
// lie beside it and belong to the same attempt.
struct ChunkFiles {
    std::string video;  // H.264 alone, in MP4
    std::string audio;  // 32-bit float PCM, in WAV
    std::string graph;  // the filter graph, when it is too long for one argument
};
ChunkFiles chunk_files(std::string_view temp_path, std::size_t index);
// The concat demuxer's lists of every chunk's video and audio.
std::string video_list_path(std::string_view temp_path);
std::string audio_list_path(std::string_view temp_path);

// The chunk's filter graph: each clip's chains as the single run builds them,
// reading from the chunk's own input numbers, joined and ended with
// chunk.samples of sound; the subtitles are burned in on the timeline's
// clock. The outputs are "[vout]" (or "[vsub]") and "[aout]".
FilterGraph chunk_graph(const RenderProfile& profile, const std::vector<ClipPlan>& plans,
                        const Chunk& chunk, std::optional<std::string_view> subtitles);

// Where a chunk's encoder reads its graph from.
enum class GraphPlacement {
    Argument,  // the graph itself, as one argument
    File,      // ChunkFiles::graph, which the caller has written
};

// One chunk's encoder: a decoder thread per input, `graph` (see
// chunk_graph) placed as asked, the single run's H.264 options (with
// `encoder_threads` threads unless 0) into files.video and float PCM into
// files.audio.
platform::Command build_chunk_command(std::string program, const RenderProfile& profile,
                                      const std::vector<ClipPlan>& plans, const Chunk& chunk,
                                      const FilterGraph& graph, GraphPlacement placement,
                                      const ChunkFiles& files, unsigned encoder_threads);

// A concat demuxer list naming `files` (each beside the list) in order, with
// the durations of `chunks` when `with_durations`, written so that the joined
// timestamps are the timeline's own.
std::string concat_list(const std::vector<std::string>& files, const std::vector<Chunk>& chunks,
                        const RenderProfile& profile, bool with_durations);

// Joins the chunks' video by stream copy and encodes the whole timeline's
// sound once, into the temporary file.
platform::Command build_join_command(std::string program, std::string_view video_list,
                                     std::string_view audio_list, std::string_view temp_path);

// The single run's frame time in microseconds at frame `frame`, rounded as
// the concatenation rounds its timestamps.
std::uint64_t frame_time_us(std::uint64_t frame, const RenderProfile& profile);

}  // namespace teska::render
