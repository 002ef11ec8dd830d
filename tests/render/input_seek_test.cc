/*
 * Checks which clips plan_seek lets start from a seek point, and what the inputs and sound filters
 * look like once they do. The first test runs a plan from plan_clip through plan_seek; the second
 * reads prober JSON into the kind of facts plan_seek decides by. The last sets the seek fields by
 * hand, so the argument building is tested apart from the decision. There append_inputs,
 * sound_inputs and clip_chains have to agree on numbering, since the chains name an input by the
 * position of its -i.
 */
#include "render/input_seek.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "render/command_pieces.h"

namespace teska::render {
namespace {

// At 25 frames to 1 second the frame numbers below turn into round times: frame 250 is 10 s, frame
// 75 is 3 s and frame 74 is 2.96 s.
const RenderProfile PROFILE{640, 360, 25, 1};
constexpr std::string_view MP4 = "mov,mp4,m4a,3gp,3g2,mj2";

// The window is 25 frames, one second of this profile. Without a source the plan is that of a
// placeholder, which has no file to seek in.
ClipPlan planned(std::optional<std::string_view> source, std::uint64_t first, bool has_audio) {
    const manifest::Clip clip{"c", std::nullopt, source,
                              std::array<std::uint64_t, 2>{first, first + 25}, std::nullopt};
    return plan_clip(clip, 0, PROFILE, has_audio);
}

// Which clips are read by seeking, and where their sound comes from.
TEST(PlanSeek, SeeksOnlyWhereTheKindOfSourceIsShownExact) {
    struct Case {
        const char* what;
        std::uint64_t first;
        bool has_audio;
        SourceFacts facts;
        // Microseconds, one second before the window: 250 / 25 = 10 s gives 9000000, and 75 / 25 =
        // 3 s gives 2000000. Empty means the source is read from its start.
        std::optional<std::uint64_t> seek_us;
        bool sound_apart;
    };
    // The base the other facts are copied from: sound at 48000 Hz whose time base counts single
    // samples, so it can come along with the seeked picture.
    const SourceFacts pcm{std::string(MP4), "h264", true, "pcm_s16le", "48000", "1/48000"};
    SourceFacts aac = pcm;
    aac.audio_codec = "aac";
    SourceFacts pcm_44k = pcm;
    pcm_44k.audio_sample_rate = "44100";
    pcm_44k.audio_time_base = "1/44100";
    // Codec and rate stay as in the base, but a tick of 1/1000 s spans 48 samples at 48000 Hz, too
    // coarse to place the sound to the sample.
    SourceFacts mkv = pcm;
    mkv.format_name = "matroska,webm";
    mkv.audio_time_base = "1/1000";
    SourceFacts ts = aac;
    ts.format_name = "mpegts";
    SourceFacts vp9 = pcm;
    vp9.video_codec = "vp9";
    const std::vector<Case> cases = {
        {"PCM at 48 kHz comes along", 250, true, pcm, 9000000, false},
        {"AAC is read apart", 250, true, aac, 9000000, true},
        {"resampled PCM is read apart", 250, true, pcm_44k, 9000000, true},
        {"sound stamped in milliseconds is read apart", 250, true, mkv, 9000000, true},
        {"a source without sound", 250, false, aac, 9000000, false},
        {"from 3 s on", 75, true, pcm, 2000000, false},
        {"a window before 3 s is read from the start", 74, true, pcm, std::nullopt, false},
        {"a transport stream is read from the start", 250, true, ts, std::nullopt, false},
        {"an unlisted codec is read from the start", 250, true, vp9, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // plan_seek writes its answer into the plan, so each row starts from a fresh one.
        ClipPlan plan = planned("a.mov", c.first, c.has_audio);
        plan_seek(plan, c.facts);
        EXPECT_EQ(plan.seek_us, c.seek_us) << c.what;
        EXPECT_EQ(plan.sound_apart, c.sound_apart) << c.what;
    }
    // Frame 250 and these facts would allow a seek for a real source; the missing source alone
    // rules it out.
    ClipPlan placeholder = planned(std::nullopt, 250, false);
    plan_seek(placeholder, pcm);
    EXPECT_EQ(placeholder.seek_us, std::nullopt);
}

TEST(SourceFacts, ReadFromTheProbersReport) {
    // The report holds two video and two audio streams, so the values expected below show that the
    // first of each kind is the one taken.
    auto facts = read_source_facts(
        R"({"programs":[],"streams":[)"
        R"({"codec_name":"h264","codec_type":"video","time_base":"1/12800"},)"
        R"({"codec_name":"hevc","codec_type":"video"},)"
        R"({"codec_name":"pcm_s24le","codec_type":"audio","sample_rate":"48000","time_base":"1/48000"},)"
        R"({"codec_name":"aac","codec_type":"audio"}],)"
        R"("format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2"}})");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->format_name, MP4);
    EXPECT_EQ(facts->video_codec, "h264");
    EXPECT_TRUE(facts->has_audio);
    EXPECT_EQ(facts->audio_codec, "pcm_s24le");
    EXPECT_EQ(facts->audio_sample_rate, "48000");
    EXPECT_EQ(facts->audio_time_base, "1/48000");
    // Text that is not JSON, an empty report, missing keys and streams given as an object all
    // yield no facts, rather than facts partly filled in.
    for (const char* other : {"audio", "", "{}", R"({"streams":{},"format":{}})"}) {
        EXPECT_EQ(read_source_facts(std::string(other)), std::nullopt) << other;
    }
    EXPECT_EQ(read_source_facts(std::nullopt), std::nullopt);
}

// A seeked clip's input shifts its clock back by the seek point; its sound,
// when read apart, comes from a second input after every clip's own, and
// when it comes along, starts its sample count at the seek point.
TEST(SeekedInputs, ArgumentsAndSoundChains) {
    std::vector<ClipPlan> plans = {planned("a.mov", 250, true), planned("b.mov", 0, true),
                                   planned("c.mov", 100, true)};
    plans[0].seek_us = 9000000;
    plans[0].sound_apart = true;
    // One microsecond past a whole second, which shows that the arguments keep all six decimals.
    plans[2].seek_us = 3000001;
    Args args;
    append_inputs(args, PROFILE, plans, DecoderThreads::One);
    // ffmpeg applies options to the next -i, so each seek and its offset stand before their own
    // file. The last a.mov has neither, and is therefore read from its start.
    EXPECT_EQ(args, (Args{"-noaccurate_seek",
                          "-ss",
                          "9.000000",
                          "-itsoffset",
                          "9.000000",
                          "-threads",
                          "1",
                          "-i",
                          "a.mov",
                          "-threads",
                          "1",
                          "-i",
                          "b.mov",
                          "-noaccurate_seek",
                          "-ss",
                          "3.000001",
                          "-itsoffset",
                          "3.000001",
                          "-threads",
                          "1",
                          "-i",
                          "c.mov",
                          "-threads",
                          "1",
                          "-i",
                          "a.mov"}));
    // Inputs 0 to 2 are the clips' own files and 3 is a.mov opened again, so only the first clip's
    // sound moves to another input.
    EXPECT_EQ(sound_inputs(plans), (std::vector<std::uint64_t>{3, 1, 2}));
    std::string chains = clip_chains(PROFILE, plans);
    // The third clip's count starts at 3.000001 s * 48000 = 144000.048, cut to 144000. The first
    // clip was seeked too, but its sound is taken from the unseeked input 3 and so starts at 0.
    for (const char* sound :
         {"[3:a]aresample=48000:first_pts=0:", "[1:a]aresample=48000:first_pts=0:",
          "[2:a]aresample=48000:first_pts=144000:"}) {
        EXPECT_NE(chains.find(sound), std::string::npos) << sound << " in " << chains;
    }
}

}  // namespace
}  // namespace teska::render
