// When a timeline is rendered in chunks, how many at once, and the memory
// figures the decision rests on.

#include "render/render_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace teska::render {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;

TEST(RenderBudget, EstimatesLieAboveWhatWasMeasured) {
    // Peaks of ffmpeg 5.1 measured on this kind of machine (3 s H.264 sources
    // of the profile's size, cores restricted with taskset).
    struct Case {
        std::uint64_t clips, width, height;
        unsigned cores;
        bool chunk;
        std::uint64_t measured_mib;
    };
    const Case cases[] = {
        {10, 1280, 720, 15, false, 1080}, {40, 1280, 720, 15, false, 3217},
        {20, 1280, 720, 4, false, 812},   {20, 1280, 720, 8, false, 1140},
        {20, 1280, 720, 1, false, 400},   {20, 1920, 1080, 15, false, 3381},
        {20, 1920, 1080, 4, false, 1512}, {10, 1280, 720, 15, true, 502},
        {20, 1280, 720, 15, true, 632},
    };
    for (const Case& c : cases) {
        std::uint64_t estimate = c.chunk ? chunk_memory(c.clips, c.width, c.height, c.cores, 0)
                                         : single_run_memory(c.clips, c.width, c.height, c.cores);
        EXPECT_GE(estimate, c.measured_mib * MiB) << c.clips << " clips " << c.width;
        // Not so far above (half again at most) that the single run is given up
        // where it would fit.
        EXPECT_LE(estimate, c.measured_mib * MiB * 3 / 2) << c.clips << " clips " << c.width;
    }
}

TEST(RenderBudget, TheRuleAndBothVariables) {
    struct Case {
        std::string name;
        std::uint64_t clips;
        std::uint64_t frames;
        unsigned cores;
        std::optional<std::uint64_t> memory;
        bool fits;
        std::optional<std::string_view> chunk_clips, chunk_jobs;
        RenderBudget expected;
    };
    const auto single = RenderBudget{false, 0, 1};
    const Case cases[] = {
        {"a handful of clips", 5, 300, 15, 22 * GiB, true, {}, {}, single},
        // Six clips: chunks of at least 120 frames, one job for each, at most
        // 10 clips a chunk when it is cut by frames.
        {"six clips are faster in chunks",
         6,
         300,
         15,
         22 * GiB,
         true,
         {},
         {},
         RenderBudget{true, 10, 3, 8, 120}},
        {"too few cores for chunks to help", 6, 300, 4, 22 * GiB, true, {}, {}, single},
        // A job for every two cores, two chunks of 429 frames for each of them.
        {"cut by frames", 100, 6000, 15, 22 * GiB, true, {}, {}, RenderBudget{true, 10, 7, 4, 429}},
        // Without the frames (as the farm plans), 25 clips a chunk.
        {"memory unknown", 2000, 0, 15, std::nullopt, true, {}, {}, RenderBudget{true, 25, 7, 4}},
        // On 4 cores, below the speed rule: about 33 MiB a clip, so 200 clips pass 4 GiB.
        {"over half the memory", 200, 0, 4, 8 * GiB, true, {}, {}, RenderBudget{true, 25, 2, 3}},
        {"arguments too long",
         5,
         300,
         15,
         22 * GiB,
         false,
         {},
         {},
         RenderBudget{true, 10, 3, 8, 120}},
        {"asked for", 10, 600, 15, 22 * GiB, true, "4", {}, RenderBudget{true, 4, 3, 8}},
        {"speed and memory rules off", 200, 12000, 15, 22 * GiB, true, "0", {}, single},
        {"0 never overrides the argument rule",
         60,
         0,
         15,
         22 * GiB,
         false,
         "0",
         {},
         RenderBudget{true, 25, 3, 8}},
        {"jobs asked for", 200, 0, 15, 22 * GiB, true, {}, "3", RenderBudget{true, 25, 3, 8}},
        {"jobs beyond the chunks",
         200,
         0,
         15,
         22 * GiB,
         true,
         {},
         "64",
         RenderBudget{true, 25, 8, 3}},
        {"memory bounds the jobs",
         200,
         0,
         15,
         3 * GiB,
         true,
         {},
         {},
         RenderBudget{true, 25, 2, 12}},
        {"too little memory for even one",
         200,
         0,
         15,
         100 * MiB,
         true,
         {},
         {},
         RenderBudget{true, 25, 1}},
        {"not a number", 5, 300, 15, 22 * GiB, true, "four", "-2", single},
    };
    for (const Case& c : cases) {
        BudgetInputs inputs;
        inputs.clips = c.clips;
        inputs.frames = c.frames;
        inputs.width = 1280;
        inputs.height = 720;
        inputs.cores = c.cores;
        inputs.memory_available = c.memory;
        inputs.single_run_fits = c.fits;
        inputs.chunk_clips_variable = c.chunk_clips;
        inputs.chunk_jobs_variable = c.chunk_jobs;
        RenderBudget got = decide_render_budget(inputs);
        EXPECT_EQ(got.chunked, c.expected.chunked) << c.name;
        EXPECT_EQ(got.chunk_clips, c.expected.chunk_clips) << c.name;
        EXPECT_EQ(got.jobs, c.expected.jobs) << c.name;
        EXPECT_EQ(got.encoder_threads, c.expected.encoder_threads) << c.name;
        EXPECT_EQ(got.chunk_frames, c.expected.chunk_frames) << c.name;
    }
}

// A sound decoded from its file's start while the pictures are seeked is made
// by the chunks' run of the sound, beside the pictures, however few the clips.
TEST(RenderBudget, ASoundReadFromTheStartIsDecodedBesideThePictures) {
    struct Case {
        std::string name;
        bool apart;
        unsigned cores;
        std::optional<std::string_view> chunk_clips;
        bool chunked;
    };
    const Case cases[] = {
        {"one clip, its sound apart", true, 15, {}, true},
        {"the same on two cores", true, 2, {}, true},
        {"one core: nothing to decode it beside", true, 1, {}, false},
        {"its sound read with the pictures", false, 15, {}, false},
        {"speed rules off", true, 15, "0", false},
    };
    for (const Case& c : cases) {
        BudgetInputs inputs;
        inputs.clips = 1;
        inputs.frames = 120;
        inputs.width = 1280;
        inputs.height = 720;
        inputs.cores = c.cores;
        inputs.memory_available = 22 * GiB;
        inputs.sound_read_apart = c.apart;
        inputs.chunk_clips_variable = c.chunk_clips;
        RenderBudget got = decide_render_budget(inputs);
        EXPECT_EQ(got.chunked, c.chunked) << c.name;
        if (got.chunked) {
            EXPECT_EQ(got.jobs, 1U) << c.name;
            EXPECT_EQ(got.chunk_frames, 120U) << c.name;
        }
    }
}

// A variable's value is a count only when it is plain decimal digits that fit.
TEST(ParseCount, TakesPlainDigitsOnly) {
    struct Case {
        std::optional<std::string_view> text;
        std::optional<std::uint64_t> count;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"0", 0},
        {"12", 12},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // one past the largest
        {"99999999999999999999", std::nullopt},
        {"+3", std::nullopt},
        {"-1", std::nullopt},
        {" 3", std::nullopt},
        {"3 ", std::nullopt},
        {"3x", std::nullopt},
        {"1e3", std::nullopt},
        {"\u0663", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_count(c.text), c.count) << (c.text ? *c.text : "(unset)");
    }
}

}  // namespace
}  // namespace teska::render
