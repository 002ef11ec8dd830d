// A chunk's count judged against the timeline: the same words as the single
// run's check of the whole result.

#include "render/frame_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "render/messages.h"

namespace teska::render {
namespace {

// Runs check_chunk_frames over a table of counts and compares the verdict, code, total and message
// with those expected. The total reported is for the whole timeline: the judged chunk contributes
// what was counted and the other chunks what was planned.
TEST(CheckChunkFrames, ReportsTheTimelineAsFarAsItIsKnown) {
    struct Case {
        std::string name;
        std::vector<Chunk> chunks;
        std::size_t index;
        std::optional<std::uint64_t> counted;
        std::optional<std::uint64_t> expected;
        std::optional<std::uint64_t> frames;  // none: the chunk passes
        std::string message;
    };
    const std::vector<Chunk> two = {{0, 2, 30, 0, 0}, {2, 1, 20, 30, 0}};
    const std::vector<Chunk> one = {{0, 1, 25, 0, 0}};
    // With 30 and 20 frames planned, 15 counted in chunk 1 give 30 + 15 = 45, and 31 in chunk 0
    // give 31 + 20 = 51. When the total is zero, the message depends on whether an expected count
    // was given.
    const Case cases[] = {
        {"exactly its frames", two, 1, 20, std::nullopt, std::nullopt, ""},
        {"short, against the timeline", two, 1, 15, std::nullopt, 45,
         frame_mismatch_message(45, 50)},
        {"in excess, against the expected", two, 0, 31, 50, 51, frame_mismatch_message(51, 50)},
        {"not counted counts as none", two, 0, std::nullopt, std::nullopt, 20,
         frame_mismatch_message(20, 50)},
        {"no frame at all, none expected", one, 0, 0, std::nullopt, 0, no_video_frame_message()},
        {"no frame at all, frames expected", one, 0, 0, 25, 0, frame_mismatch_message(0, 25)},
    };
    for (const Case& c : cases) {
        FrameCount count;
        count.frames = c.counted;
        std::optional<Stop> stop = check_chunk_frames(c.chunks, c.index, count, c.expected);
        ASSERT_EQ(stop.has_value(), c.frames.has_value()) << c.name;
        // A passing chunk has no stop to look into.
        if (!stop) continue;
        EXPECT_EQ(stop->code, CODE_QC_FRAME_MISMATCH) << c.name;
        EXPECT_EQ(stop->frames, c.frames) << c.name;
        EXPECT_EQ(stop->message, c.message) << c.name;
    }
}

}  // namespace
}  // namespace teska::render
