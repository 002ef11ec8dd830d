// The chunked path's commands and lists.

#include "render/chunked_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "render/encoder_command.h"
#include "support/args_match.h"

namespace teska::render {
namespace {

using Args = std::vector<std::string>;

std::uint64_t padded_length(const std::string& graph) {
    const std::string key = "apad=whole_len=";
    std::size_t at = graph.rfind(key);
    return at == std::string::npos ? 0
                                   : std::strtoull(graph.c_str() + at + key.size(), nullptr, 10);
}

// The sound length each chunk is padded to: the chunks' lengths add up to
// the single run's, also where a frame is no whole number of samples.
TEST(ChunkGraph, ChunkSoundAddsUpToTheSingleRunsAtEveryRate) {
    for (std::uint64_t num : {24u, 25u, 30000u, 24000u}) {
        RenderProfile profile;
        profile.fps_num = num;
        profile.fps_den = num >= 24000 ? 1001 : 1;
        std::vector<ClipPlan> plans;
        for (std::uint64_t i = 0; i < 7; ++i) {
            ClipPlan plan;
            plan.index = i;
            plan.source = "s.mov";
            plan.frame_count = 1 + i % 3;
            plan.end_frame = plan.frame_count;
            plans.push_back(plan);
        }
        for (std::uint64_t clips : {1u, 2u, 3u}) {
            std::uint64_t total = 0;
            for (const Chunk& chunk : split_into_chunks(profile, plans, clips)) {
                total += padded_length(chunk_graph(profile, plans, chunk, std::nullopt).graph);
            }
            EXPECT_EQ(
                total,
                padded_length(
                    build_filter_graph(profile, timeline_of(plans, profile), std::nullopt).graph))
                << num << " fps, chunks of " << clips;
        }
    }
}

ClipPlan source_plan(std::optional<std::string_view> source) {
    ClipPlan plan;
    plan.source = source;
    plan.frame_count = 5;
    plan.end_frame = 5;
    return plan;
}

// Each chunk's encoder: its own inputs (one decoder thread each, none for a
// generated picture), the graph as an argument or read from its file, the
// single run's picture options, and its parts in the handed directory.
TEST(BuildChunkCommand, InputsGraphPlacementThreadsAndParts) {
    const RenderProfile profile{640, 360, 25, 1};
    const std::vector<ClipPlan> plans = {source_plan("a.mov"), source_plan(std::nullopt),
                                         source_plan("img%d.png"), source_plan("-b.mov")};
    const Args lead = {"-v", "error", "-progress", "pipe:2", "-nostats"};
    const Args picture = {"-fps_mode", "vfr",      "-c:v", "libx264",
                          "-preset",   "veryfast", "-crf", "18"};
    const Args lavfi = {"-f", "lavfi", "-i", "color=c=black:s=640x360:r=25/1"};
    auto parts = [](int k) {
        const std::string stem = "/dev/fd/3/part" + std::to_string(k);
        return Args{"-y",        stem + ".mp4", "-map", "[aout]",     "-c:a",
                    "pcm_f32le", "-rf64",       "auto", stem + ".wav"};
    };
    auto join = [](std::initializer_list<Args> pieces) {
        Args all;
        for (const Args& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
        return all;
    };
    struct Case {
        std::string name;
        Chunk chunk;
        FilterGraph graph;
        GraphPlacement placement;
        unsigned threads;
        Args expected;
    };
    const std::vector<Case> cases = {
        {"the first chunk, graph as an argument, the encoder's own threads",
         {0, 2, 10, 0, 0},
         {"G0", "[vout]"},
         GraphPlacement::Argument,
         0,
         join({lead,
               {"-threads", "1", "-i", "a.mov"},
               lavfi,
               {"-filter_complex", "G0"},
               {"-map", "[vout]"},
               picture,
               parts(0)})},
        {"a later chunk, its graph in a file, subtitled, four threads",
         {2, 2, 10, 10, 0},
         {"G1", "[vsub]"},
         GraphPlacement::File,
         4,
         join({lead,
               {"-pattern_type", "none", "-threads", "1", "-i", "img%d.png", "-threads", "1", "-i",
                "./-b.mov"},
               {"-filter_complex_script", "/dev/fd/3/part1.graph"},
               {"-map", "[vsub]"},
               picture,
               {"-threads:v", "4"},
               parts(1)})},
    };
    for (const Case& c : cases) {
        const std::size_t index = c.chunk.first / 2;
        platform::Command command = build_chunk_command(
            "/opt/ffmpeg", part_pieces(profile, part_of(plans, c.chunk), std::nullopt).inputs,
            c.graph, c.placement, chunk_files(index), c.threads, {});
        EXPECT_EQ(command.program, "/opt/ffmpeg") << c.name;
        EXPECT_ARGS_EQ(command.args, c.expected) << c.name;
    }
}

// The lists name the parts in order; the video list gives each chunk's
// duration as the difference of its two ends' rounded times, so that the
// rounding never adds up over the joins.
TEST(ConcatList, NamesEveryPartAndItsDuration) {
    const std::vector<std::string> files = {"part0.mp4", "part1.mp4", "part2.mp4"};
    const std::vector<Chunk> chunks = {{0, 2, 5, 0, 0}, {2, 2, 5, 5, 0}, {4, 1, 3, 10, 0}};
    struct Case {
        std::string name;
        RenderProfile profile;
        ListDurations durations;
        std::string list;
    };
    const std::vector<Case> cases = {
        {"25 fps with durations",
         {640, 360, 25, 1},
         ListDurations::Given,
         "ffconcat version 1.0\nfile part0.mp4\nduration 0.200000\nfile part1.mp4\n"
         "duration 0.200000\nfile part2.mp4\nduration 0.120000\n"},
        // 5 frames end at 166833.3 us and 10 at 333666.7 us: the second chunk
        // lasts 166834 us, not a second rounding of 166833.3.
        {"30000/1001 fps with durations",
         {640, 360, 30000, 1001},
         ListDurations::Given,
         "ffconcat version 1.0\nfile part0.mp4\nduration 0.166833\nfile part1.mp4\n"
         "duration 0.166834\nfile part2.mp4\nduration 0.100100\n"},
        {"the sound's list, without durations",
         {640, 360, 25, 1},
         ListDurations::Omitted,
         "ffconcat version 1.0\nfile part0.mp4\nfile part1.mp4\nfile part2.mp4\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(concat_list(files, chunks, c.profile, c.durations), c.list) << c.name;
    }
}

}  // namespace
}  // namespace teska::render
