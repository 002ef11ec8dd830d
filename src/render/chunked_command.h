#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "render/render_profile.h"

namespace teska::render {

// A run of consecutive clips encoded by one encoder into its own part files.
struct Chunk {
    std::size_t first = 0;          // index of its first clip
    std::size_t count = 0;          // clips in it
    std::uint64_t frames = 0;       // the sum of its clips' windows
    std::uint64_t start_frame = 0;  // frames of the timeline before it
};

// Consecutive runs of `chunk_clips` clips (the last one may be shorter).
std::vector<Chunk> split_into_chunks(const std::vector<ClipPlan>& plans, std::uint64_t chunk_clips);

// The part files of chunk `index`: their names in the attempt's private
// directory, where nobody else can make, swap or remove a name. Every tool of
// the chunked path is handed that directory as its descriptor 3 and opens
// the files by in_private_directory(name).
struct ChunkFiles {
    std::string video;  // H.264 alone, in MP4
    std::string audio;  // 32-bit float PCM, in WAV
    std::string graph;  // the filter graph, when it is too long for one argument
};
ChunkFiles chunk_files(std::size_t index);
// The concat demuxer's lists of every chunk's video and audio.
inline constexpr std::string_view VIDEO_LIST = "video.ffconcat";
inline constexpr std::string_view AUDIO_LIST = "audio.ffconcat";
// The path a tool opens `name` of the private directory by.
std::string in_private_directory(std::string_view name);

// The chunk's filter graph: each clip's chains as the single run builds them,
// reading from the chunk's own input numbers, joined and ended with the
// chunk's whole duration of sound; the subtitles are burned in on the
// timeline's clock. The outputs are "[vout]" (or "[vsub]") and "[aout]".
std::string chunk_graph(const RenderProfile& profile, const std::vector<ClipPlan>& plans,
                        const Chunk& chunk, std::optional<std::string_view> subtitles);

// One chunk's encoder: a decoder thread per input, the graph as an argument or
// (`graph_in_file`) read from files.graph, the single run's H.264 options
// (with `encoder_threads` threads unless 0) into files.video and float PCM
// into files.audio, all in the private directory (its descriptor is the
// caller's to hand over).
platform::Command build_chunk_command(std::string program, const RenderProfile& profile,
                                      const std::vector<ClipPlan>& plans, const Chunk& chunk,
                                      std::optional<std::string_view> subtitles,
                                      const ChunkFiles& files, bool graph_in_file,
                                      unsigned encoder_threads);

// A concat demuxer list naming `files` (names of the worker's own, beside the
// list, none of them taken from the manifest, so nothing in them needs
// quoting) in order, with the durations of `chunks` when `with_durations`,
// written so that the joined timestamps are the timeline's own.
std::string concat_list(const std::vector<std::string>& files, const std::vector<Chunk>& chunks,
                        const RenderProfile& profile, bool with_durations);

// Joins the chunks' video by stream copy and encodes the whole timeline's
// sound once, reading the two lists of the private directory (descriptor 3)
// and writing MP4 to `written` (the temporary file's handed name).
platform::Command build_join_command(std::string program, std::string_view written);

// The single run's frame time in microseconds at frame `frame`, rounded as
// the concatenation rounds its timestamps.
std::uint64_t frame_time_us(std::uint64_t frame, const RenderProfile& profile);

}  // namespace teska::render
