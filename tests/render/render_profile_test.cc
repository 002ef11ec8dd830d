/*
 * Checks, mostly with tables of cases, the arithmetic that comes before an encode. A manifest's
 * profile value becomes a picture size and a frame rate, that rate turns each clip's frame window
 * into seconds, and the clips are then laid end to end on one timeline of frames and sound
 * samples. Seconds are compared through their printed form, so the tests of number text also
 * underpin those of clip planning. Much of the weight lies on the edges: members of the wrong
 * type, zero denominators, empty or reversed windows and sums beyond 64 bits.
 */
#include "render/render_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "render/encoder_command.h"

namespace teska::render {
namespace {

using json::Array;
using json::Object;
using json::Value;

Value object(std::vector<json::Member> members) {
    return Value(Object::from_members(std::move(members)));
}

// An empty optional stands for a manifest with no profile at all, which is a different input from
// a profile that is JSON null; both must give the defaults.
struct ProfileCase {
    std::string name;
    std::optional<Value> profile;
    RenderProfile expected;
};

// Each number falls back on its own, even inside fps: [2.5, 2] keeps the default 24 but takes the
// 2. The type decides, not the value, so 1920.0 is refused as a double while an integer 0 is used
// as it stands.
TEST(ReadRenderProfile, TakesUnsignedIntegersAndDefaultsEverythingElse) {
    const std::vector<ProfileCase> cases = {
        {"absent", std::nullopt, {1280, 720, 24, 1}},
        {"null", Value(nullptr), {1280, 720, 24, 1}},
        {"not an object", Value(Array{Value(1920), Value(1080)}), {1280, 720, 24, 1}},
        {"full",
         object({{"width", Value(1920)},
                 {"height", Value(1080)},
                 {"fps", Value(Array{Value(30000), Value(1001)})}}),
         {1920, 1080, 30000, 1001}},
        {"fps a plain number", object({{"fps", Value(30)}}), {1280, 720, 24, 1}},
        {"fps one element", object({{"fps", Value(Array{Value(25)})}}), {1280, 720, 25, 1}},
        {"fps second a string",
         object({{"fps", Value(Array{Value(25), Value("2")})}}),
         {1280, 720, 25, 1}},
        {"fps first wrong, second taken",
         object({{"fps", Value(Array{Value(2.5), Value(2)})}}),
         {1280, 720, 24, 2}},
        {"width a whole double", object({{"width", Value(1920.0)}}), {1280, 720, 24, 1}},
        {"width a string", object({{"width", Value("1920")}}), {1280, 720, 24, 1}},
        {"width negative", object({{"width", Value(std::int64_t{-5})}}), {1280, 720, 24, 1}},
        // The reader holds -0 as a double.
        {"height minus zero", object({{"height", Value(-0.0)}}), {1280, 720, 24, 1}},
        {"zero is used", object({{"width", Value(0)}, {"height", Value(0)}}), {0, 0, 24, 1}},
        {"largest is used",
         object({{"width", Value(std::numeric_limits<std::uint64_t>::max())}}),
         {std::numeric_limits<std::uint64_t>::max(), 720, 24, 1}},
        {"other members ignored",
         object({{"codec", Value("prores")}, {"height", Value(480)}}),
         {1280, 480, 24, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_render_profile(c.profile), c.expected) << c.name;
    }
}

TEST(RenderProfile, FrameRateIsTheDoubleQuotient) {
    EXPECT_EQ((RenderProfile{1, 1, 30000, 1001}.frame_rate()), 29.97002997002997);
    // A zero denominator is not rejected when the profile is read, so the rate has to follow
    // floating point rules: infinity for 24/0 and NaN for 0/0.
    EXPECT_TRUE(std::isinf((RenderProfile{1, 1, 24, 0}.frame_rate())));
    EXPECT_TRUE(std::isnan((RenderProfile{1, 1, 0, 0}.frame_rate())));
}

struct NumberCase {
    double value;
    std::string expected;
};

// The text is the shortest run of digits that reads back as the same double, written out without
// an exponent. Zero and NaN lose their sign.
TEST(NumberText, ShortestRoundTripPositional) {
    const std::vector<NumberCase> cases = {
        {2.0, "2"},
        {100.0 / 24, "4.166666666666667"},
        {50.0 / 24, "2.0833333333333335"},
        {48 / (30000.0 / 1001), "1.6016000000000001"},
        {0.4, "0.4"},
        {0.0, "0"},
        {-0.0, "0"},
        {1e-7, "0.0000001"},
        {0.00001, "0.00001"},
        {123456.789, "123456.789"},
        {1e21, "1000000000000000000000"},
        // Shortest digits padded with zeros, never an exponent.
        {1e23, "100000000000000000000000"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.expected) << c.expected;
    // The double nearest 1e300 is not exactly a 1 and 300 zeros, so this tells padding of the
    // shortest digits from printing the exact value.
    EXPECT_EQ(number_text(1e300), "1" + std::string(300, '0'));
    // The smallest positive double, the longest run of leading zeros that can occur.
    EXPECT_EQ(number_text(5e-324), "0." + std::string(323, '0') + "5");
    // Integers need a path of their own: as a double this value would round up to
    // 18446744073709551616.
    EXPECT_EQ(number_text(std::uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(number_text(std::uint64_t{0}), "0");
}

struct PlanCase {
    std::string name;
    // First frame included, second excluded: {100, 148} is 48 frames.
    std::optional<std::array<std::uint64_t, 2>> source_frames;
    std::optional<std::uint64_t> duration_frames;
    RenderProfile profile;
    std::uint64_t start, count, end;
    std::string duration_text, start_text;
};

// A window whose end is not past its start gives way to the duration but still sets the start:
// {50, 10} with a duration of 24 covers 50 to 74. When start plus count would overflow, the end
// stops at the largest number while the count stays whole, so 5 frames still last 5/24 s. With a
// zero denominator the rate is infinite, and 10 frames divided by it come to 0 s.
TEST(PlanClip, FrameWindowsAndTheirSeconds) {
    const RenderProfile at24{1280, 720, 24, 1};
    const std::vector<PlanCase> cases = {
        {"window", std::array<std::uint64_t, 2>{100, 148}, std::nullopt, at24, 100, 48, 148, "2",
         "4.166666666666667"},
        {"window wins over duration", std::array<std::uint64_t, 2>{0, 12}, 99, at24, 0, 12, 12,
         "0.5", "0"},
        {"empty window falls back to duration", std::array<std::uint64_t, 2>{100, 100}, 10, at24,
         100, 10, 110, "0.4166666666666667", "4.166666666666667"},
        {"empty window, no duration", std::array<std::uint64_t, 2>{100, 100}, std::nullopt, at24,
         100, 0, 100, "0", "4.166666666666667"},
        {"reversed window falls back", std::array<std::uint64_t, 2>{50, 10}, 24, at24, 50, 24, 74,
         "1", "2.0833333333333335"},
        {"duration only", std::nullopt, 50, at24, 0, 50, 50, "2.0833333333333335", "0"},
        {"neither", std::nullopt, std::nullopt, at24, 0, 0, 0, "0", "0"},
        {"ntsc rate",
         std::array<std::uint64_t, 2>{0, 48},
         std::nullopt,
         {1, 1, 30000, 1001},
         0,
         48,
         48,
         "1.6016000000000001",
         "0"},
        {"end beyond the last frame number stops there",
         std::array<std::uint64_t, 2>{UINT64_MAX - 2, 0}, 5, at24, UINT64_MAX - 2, 5, UINT64_MAX,
         "0.20833333333333334", "768614336404564600"},
        {"zero denominator",
         std::array<std::uint64_t, 2>{10, 20},
         std::nullopt,
         {1, 1, 24, 0},
         10,
         10,
         20,
         "0",
         "0"},
    };
    for (const auto& c : cases) {
        manifest::Clip clip{"c", std::nullopt, "src.mov", c.source_frames, c.duration_frames};
        // The index 3 is arbitrary and must come back unchanged; the last argument says whether
        // the source has sound.
        ClipPlan plan = plan_clip(clip, 3, c.profile, true);
        EXPECT_EQ(plan.index, 3u) << c.name;
        EXPECT_EQ(plan.start_frame, c.start) << c.name;
        EXPECT_EQ(plan.frame_count, c.count) << c.name;
        EXPECT_EQ(plan.end_frame, c.end) << c.name;
        // Comparing shortest round-trip text is as strict as comparing the doubles, since a change
        // in the last bit of a nonzero value changes its digits.
        EXPECT_EQ(number_text(plan.duration_seconds), c.duration_text) << c.name;
        EXPECT_EQ(number_text(plan.start_seconds), c.start_text) << c.name;
    }
}

// Both conditions are needed: a clip with a source file and a source known to have audio. A
// placeholder stays silent even when the flag is true.
TEST(PlanClip, SoundComesFromTheSourceOnlyWhenItHasAudio) {
    const RenderProfile profile;
    manifest::Clip sourced{"a", std::nullopt, "a.mov", std::nullopt, 10};
    manifest::Clip placeholder{"b", std::nullopt, std::nullopt, std::nullopt, 10};

    ClipPlan with_audio = plan_clip(sourced, 0, profile, true);
    EXPECT_EQ(with_audio.audio, AudioSource::Source);
    ASSERT_TRUE(with_audio.source.has_value());
    EXPECT_EQ(with_audio.source->argument, "a.mov");
    EXPECT_EQ(plan_clip(sourced, 0, profile, false).audio, AudioSource::Silence);

    ClipPlan black = plan_clip(placeholder, 1, profile, true);
    EXPECT_EQ(black.audio, AudioSource::Silence);
    EXPECT_EQ(black.source, std::nullopt);
}

// The timeline every later stage reads: each clip placed after the ones
// before it, its sound the samples between its picture's two ends on the
// 48000 Hz grid, the whole counted once (saturating).
TEST(PlanTimeline, PlacesEveryClipAndCountsTheWhole) {
    struct Case {
        std::string name;
        RenderProfile profile;
        std::vector<std::uint64_t> durations;  // frames of each clip
        std::vector<std::uint64_t> starts;     // each plan's timeline_start
        std::vector<std::uint64_t> samples;    // each plan's sound_samples
        std::uint64_t frames;
        std::uint64_t total_samples;
    };
    // In the 30000/1001 case the clip borders fall at 1601.6, 3203.2 and 4804.8 samples and round
    // to 1602, 3203 and 4805; the differences are 1602, 1601 and 1602. Rounding each length alone
    // would give 4806. In the last case sample positions stop at 9000000000000000000, so the
    // second clip begins and ends there and gets no samples.
    const std::vector<Case> cases = {
        {"no clips", {}, {}, {}, {}, 0, 0},
        {"whole samples per frame",
         {1280, 720, 24, 1},
         {24, 12, 0},
         {0, 24, 36},
         {48000, 24000, 0},
         36,
         72000},
        // 1601.6 samples a frame: the lengths differ so that they add up.
        {"no whole samples per frame",
         {1280, 720, 30000, 1001},
         {1, 1, 1},
         {0, 1, 2},
         {1602, 1601, 1602},
         3,
         4805},
        {"frames beyond the largest number",
         {1280, 720, 24, 1},
         {UINT64_MAX - 2, 5},
         {0, UINT64_MAX - 2},
         {9000000000000000000u, 0},
         UINT64_MAX,
         9000000000000000000u},
    };
    for (const Case& c : cases) {
        std::deque<manifest::Clip> clips;
        for (std::uint64_t frames : c.durations) {
            clips.push_back(manifest::Clip{"c", std::nullopt, "s.mov", std::nullopt, frames});
        }
        Timeline timeline = plan_timeline(clips, c.profile);
        std::vector<std::uint64_t> starts;
        std::vector<std::uint64_t> samples;
        for (std::size_t i = 0; i < timeline.plans.size(); ++i) {
            EXPECT_EQ(timeline.plans[i].index, i) << c.name;
            // The clips name a source, yet planning gets only clips and profile and knows nothing
            // about their sound, so each plan starts out silent.
            EXPECT_EQ(timeline.plans[i].audio, AudioSource::Silence) << c.name;
            starts.push_back(timeline.plans[i].timeline_start);
            samples.push_back(timeline.plans[i].sound_samples);
        }
        // Comparing whole vectors also catches a wrong number of plans, which the loop above would
        // not notice.
        EXPECT_EQ(starts, c.starts) << c.name;
        EXPECT_EQ(samples, c.samples) << c.name;
        EXPECT_EQ(timeline.frames, c.frames) << c.name;
        EXPECT_EQ(timeline.samples, c.total_samples) << c.name;
    }
}

}  // namespace
}  // namespace teska::render
