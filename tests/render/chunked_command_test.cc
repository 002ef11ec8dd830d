// The sound length each chunk is padded to: the chunks' lengths add up to
// the single run's, also where a frame is no whole number of samples.

#include "render/chunked_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "render/encoder_command.h"

namespace teska::render {
namespace {

std::uint64_t padded_length(const std::string& graph) {
    const std::string key = "apad=whole_len=";
    std::size_t at = graph.rfind(key);
    return at == std::string::npos ? 0
                                   : std::strtoull(graph.c_str() + at + key.size(), nullptr, 10);
}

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
            EXPECT_EQ(total, padded_length(build_filter_graph(profile, plans, std::nullopt).graph))
                << num << " fps, chunks of " << clips;
        }
    }
}

}  // namespace
}  // namespace teska::render
