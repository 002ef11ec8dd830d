#include "render/encoder_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manifest/parse_manifest.h"
#include "support/args_match.h"

namespace teska::render {
namespace {

using Args = std::vector<std::string>;

// A clip with the frame window [first, end), `timeline_start` frames into the
// timeline, planned as the render plans it; `has_audio`: the prober found a
// stereo audio stream in its progressive, standard-range source.
ClipPlan plan(std::uint64_t index, std::optional<std::string_view> source, std::uint64_t first,
              std::uint64_t end, const RenderProfile& profile, bool has_audio,
              std::uint64_t timeline_start = 0) {
    const manifest::Clip clip{"c", std::nullopt, source, std::array<std::uint64_t, 2>{first, end},
                              std::nullopt};
    ClipPlan planned = plan_clip(clip, index, profile, has_audio);
    planned.audio_channels = has_audio ? 2 : 0;
    planned.timeline_start = timeline_start;
    planned.sound_samples = sound_samples(profile, timeline_start, planned.frame_count);
    return planned;
}

// The example timeline from its manifest text, planned as the render plans it
// (the profile read from its JSON, each clip through plan_clip; the first
// source has sound), so the whole road from manifest to argument list counts.
TEST(BuildEncoderCommand, WorkedExample) {
    auto parsed = manifest::parse_manifest(
        R"({"protocol":1,"render_id":"r42","preview":true,)"
        R"("profile":{"width":1920,"height":1080,"fps":[25,1]},"clips":[)"
        R"({"clip_id":"a","source":"/media/a.mov","source_frames":[10,60]},)"
        R"({"clip_id":"b","duration_frames":25}],)"
        R"("subtitles":"C:\\subs\\ep1 final's.srt","output":"/out/ep1.mp4"})");
    ASSERT_TRUE(std::holds_alternative<manifest::Manifest>(parsed))
        << std::get<manifest::ManifestError>(parsed).text();
    const manifest::Manifest& example = std::get<manifest::Manifest>(parsed);
    const RenderProfile profile = read_render_profile(example.profile);
    std::vector<ClipPlan> plans = {plan_clip(example.clips[0], 0, profile, true),
                                   plan_clip(example.clips[1], 1, profile, true)};
    plans[0].audio_channels = 2;  // the prober found a stereo stream
    place_on_timeline(plans, profile);
    platform::Command command =
        build_encoder_command("ffmpeg", profile, timeline_of(plans, profile), example.subtitles,
                              temp_output_path(*example.output, example.render_id));

    // The graph differs from the plain cut, scale and join in ways that real
    // studio sources need: pixels are squared first (sample aspect ratios
    // must match for the join, and the frame must have square pixels), frames
    // and sound are both counted from the start of the file, every sound is
    // made stereo at 48000 Hz without clipping, and after the join the sound
    // is padded to the picture's length (3 s, 144000 samples) and the picture
    // tagged BT.709. "-fps_mode vfr" keeps the encoder from repeating
    // pictures over a gap. Each clip's sound is cut to exactly the samples
    // its picture spans on the timeline (2 s and 1 s here: 96000 and 48000),
    // and picture and sound are joined apart, the pictures then timed by
    // their number, so that sound lengths that are no whole number of
    // samples (at 30000/1001) never add up.
    const std::string graph =
        "[0:v]fps=25/1:start_time=0,trim=start_frame=10:end_frame=60,setpts=PTS-STARTPTS,"
        "scale=iw*sar:ih,setsar=1,scale=1920:1080:force_original_aspect_ratio=decrease:"
        "in_color_matrix=bt709:out_color_matrix=bt709,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,"
        "format=yuv420p,setsar=1[v0];"
        "[0:a]aresample=48000:first_pts=0:rematrix_maxval=1,aformat=channel_layouts=stereo,"
        "atrim=start=0.4,asetpts=PTS-STARTPTS,apad=whole_len=96000,atrim=end_sample=96000[a0];"
        "[1:v]fps=25/1:start_time=0,trim=start_frame=0:end_frame=25,setpts=PTS-STARTPTS,"
        "scale=iw*sar:ih,setsar=1,scale=1920:1080:force_original_aspect_ratio=decrease:"
        "in_color_matrix=bt709:out_color_matrix=bt709,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,"
        "format=yuv420p,setsar=1[v1];"
        "anullsrc=channel_layout=stereo:sample_rate=48000,atrim=end_sample=48000[a1];"
        "[v0][v1]concat=n=2:v=1:a=0,setpts=N*1/25/TB,"
        "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709[vout];"
        "[a0][a1]concat=n=2:v=0:a=1,apad=whole_len=144000[aout];"
        "[vout]subtitles='./C\\:/subs/ep1 final\\'\\''s.srt'[vsub]";
    const Args expected = {
        "-v",
        "error",
        "-progress",
        "pipe:2",
        "-nostats",
        "-i",
        "/media/a.mov",
        "-f",
        "lavfi",
        "-i",
        "color=c=black:s=1920x1080:r=25/1",
        "-filter_complex",
        graph,
        "-map",
        "[vsub]",
        "-map",
        "[aout]",
        "-fps_mode",
        "vfr",
        "-c:v",
        "libx264",
        "-preset",
        "veryfast",
        "-crf",
        "18",
        "-c:a",
        "aac",
        "-ar",
        "48000",
        "-movflags",
        "+faststart",
        "-f",
        "mp4",
        "-y",
        "/out/ep1.mp4.tmp-r42.mp4",
    };
    EXPECT_EQ(command.program, "ffmpeg");
    EXPECT_ARGS_EQ(command.args, expected);
}

TEST(BuildFilterGraph, OneClipWithAudioAndNoSubtitles) {
    const RenderProfile profile{640, 360, 24, 1};
    FilterGraph graph = build_filter_graph(
        profile, timeline_of({plan(0, "a.mov", 0, 48, profile, true)}, profile), std::nullopt);
    EXPECT_EQ(graph.graph,
              "[0:v]fps=24/1:start_time=0,trim=start_frame=0:end_frame=48,setpts=PTS-STARTPTS,"
              "scale=iw*sar:ih,setsar=1,scale=640:360:force_original_aspect_ratio=decrease:"
              "in_color_matrix=bt709:out_color_matrix=bt709,pad=640:360:(ow-iw)/2:(oh-ih)/2,"
              "format=yuv420p,setsar=1[v0];"
              "[0:a]aresample=48000:first_pts=0:rematrix_maxval=1,aformat=channel_layouts=stereo,"
              "atrim=start=0,asetpts=PTS-STARTPTS,apad=whole_len=96000,atrim=end_sample=96000[a0];"
              "[v0]concat=n=1:v=1:a=0,setpts=N*1/24/TB,"
              "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709[vout];"
              "[a0]concat=n=1:v=0:a=1,apad=whole_len=96000[aout]");
    EXPECT_EQ(graph.output_label, "[vout]");
}

// A graph over part of a timeline numbers its inputs afresh: the chains take
// their input number apart from the clip's position.
TEST(ClipChains, ReadFromTheGivenInput) {
    const RenderProfile profile{640, 360, 25, 1};
    const ClipPlan sound = plan(7, "a.mov", 25, 50, profile, true);
    const ClipPlan mute = plan(7, "b.mov", 0, 25, profile, false);
    EXPECT_EQ(video_chain(profile, sound, 2),
              "[2:v]fps=25/1:start_time=0,trim=start_frame=25:end_frame=50,setpts=PTS-STARTPTS,"
              "scale=iw*sar:ih,setsar=1,scale=640:360:force_original_aspect_ratio=decrease:"
              "in_color_matrix=bt709:out_color_matrix=bt709,pad=640:360:(ow-iw)/2:(oh-ih)/2,"
              "format=yuv420p,setsar=1[v2]");
    EXPECT_EQ(audio_chain(sound, 2),
              "[2:a]aresample=48000:first_pts=0:rematrix_maxval=1,aformat=channel_layouts=stereo,"
              "atrim=start=1,asetpts=PTS-STARTPTS,apad=whole_len=48000,atrim=end_sample=48000[a2]");
    EXPECT_EQ(audio_chain(mute, 0),
              "anullsrc=channel_layout=stereo:sample_rate=48000,atrim=end_sample=48000[a0]");
}

// Generated silence is cut by its sample count, the difference of where the
// clip's picture starts and ends on the timeline's 48000 Hz grid: no clip
// gets endless silence, and lengths that are no whole number of samples
// (1601.6 at 30000/1001) come out as 1602 or 1601 by where the clip stands,
// so that they never add up.
TEST(ClipChains, SilenceLastsTheSamplesItsPictureSpansOnTheTimeline) {
    struct Case {
        RenderProfile profile;
        std::uint64_t first, end, timeline_start;
        std::string trim;
    };
    const std::vector<Case> cases = {
        {{640, 360, 25, 1}, 0, 0, 0, "end_sample=0"},
        {{640, 360, 25, 1}, 5, 5, 3, "end_sample=0"},
        {{640, 360, 2000000, 1}, 0, 1, 0, "end_sample=0"},
        {{640, 360, 24, 0}, 0, 10, 0, "end_sample=0"},
        {{640, 360, 1000000, 1}, 0, 1, 0, "end_sample=0"},
        {{640, 360, 25, 1}, 0, 1, 7, "end_sample=1920"},
        {{640, 360, 30000, 1001}, 0, 1, 0, "end_sample=1602"},
        {{640, 360, 30000, 1001}, 0, 1, 1, "end_sample=1601"},
        {{640, 360, 30000, 1001}, 0, 1, 4, "end_sample=1602"},
        {{640, 360, 30000, 1001}, 0, 3, 1, "end_sample=4804"},
        {{640, 360, 60000, 1001}, 0, 1, 2, "end_sample=800"},
        {{640, 360, 24000, 1001}, 0, 1, 9, "end_sample=2002"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(audio_chain(
                      plan(0, std::nullopt, c.first, c.end, c.profile, false, c.timeline_start), 3),
                  "anullsrc=channel_layout=stereo:sample_rate=48000,atrim=" + c.trim + "[a3]")
            << c.profile.fps_num << "/" << c.profile.fps_den << " [" << c.first << "," << c.end
            << ") at " << c.timeline_start;
    }
}

// The sound is padded to the picture's length in whole samples, to the
// nearest; a rate that gives no finite length pads nothing (a zero length
// is written as such, never left out, which would pad without end).
TEST(OutputTail, PadsTheSoundToThePicturesLength) {
    struct Case {
        RenderProfile profile;
        std::uint64_t frames;
        std::string samples;
    };
    const std::vector<Case> cases = {
        {{640, 360, 25, 1}, 75, "144000"},
        {{640, 360, 30000, 1001}, 10, "16016"},
        {{640, 360, 24000, 1001}, 1, "2002"},
        {{640, 360, 24, 1}, 0, "0"},
        {{640, 360, 24, 0}, 100, "0"},
        {{640, 360, 0, 0}, 100, "0"},
        {{640, 360, 24, 1}, ~std::uint64_t{0}, "9000000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_tail(c.profile, 2, sound_samples(c.profile, 0, c.frames)),
                  "[v0][v1]concat=n=2:v=1:a=0,setpts=N*" + std::to_string(c.profile.fps_den) + "/" +
                      std::to_string(c.profile.fps_num) +
                      "/TB,setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709[vout];"
                      "[a0][a1]concat=n=2:v=0:a=1,apad=whole_len=" +
                      c.samples + "[aout]")
            << c.profile.fps_num << "/" << c.profile.fps_den << " " << c.frames;
    }
}

TEST(BuildEncoderCommand, InputsFollowClipPositionsWhenPlaceholdersAlternate) {
    const RenderProfile profile{320, 240, 30000, 1001};
    const std::vector<ClipPlan> plans = {
        plan(0, std::nullopt, 0, 10, profile, false),
        plan(1, "b.mov", 5, 15, profile, false),  // a source without audio
        plan(2, std::nullopt, 0, 10, profile, false),
    };
    platform::Command command =
        build_encoder_command("/opt/enc", profile, timeline_of(plans, profile), std::nullopt,
                              temp_output_path("o.mp4", "id"));
    const std::string video =
        ",setpts=PTS-STARTPTS,scale=iw*sar:ih,setsar=1,scale=320:240:"
        "force_original_aspect_ratio=decrease:in_color_matrix=bt709:"
        "out_color_matrix=bt709,pad=320:240:(ow-iw)/2:(oh-ih)/2,"
        "format=yuv420p,setsar=1";
    const std::string rate = "fps=30000/1001:start_time=0";
    // Ten frames at 30000/1001 are 16016 samples wherever they stand.
    const std::string silence =
        "anullsrc=channel_layout=stereo:sample_rate=48000,atrim=end_sample=16016";
    const Args expected = {
        "-v",
        "error",
        "-progress",
        "pipe:2",
        "-nostats",
        "-f",
        "lavfi",
        "-i",
        "color=c=black:s=320x240:r=30000/1001",
        "-i",
        "b.mov",
        "-f",
        "lavfi",
        "-i",
        "color=c=black:s=320x240:r=30000/1001",
        "-filter_complex",
        "[0:v]" + rate + ",trim=start_frame=0:end_frame=10" + video + "[v0];" + silence +
            "[a0];[1:v]" + rate + ",trim=start_frame=5:end_frame=15" + video + "[v1];" + silence +
            "[a1];[2:v]" + rate + ",trim=start_frame=0:end_frame=10" + video + "[v2];" + silence +
            "[a2];[v0][v1][v2]concat=n=3:v=1:a=0,setpts=N*1001/30000/TB,"
            "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709[vout];"
            "[a0][a1][a2]concat=n=3:v=0:a=1,apad=whole_len=48048[aout]",
        "-map",
        "[vout]",
        "-map",
        "[aout]",
        "-fps_mode",
        "vfr",
        "-c:v",
        "libx264",
        "-preset",
        "veryfast",
        "-crf",
        "18",
        "-c:a",
        "aac",
        "-ar",
        "48000",
        "-movflags",
        "+faststart",
        "-f",
        "mp4",
        "-y",
        "o.mp4.tmp-id.mp4",
    };
    EXPECT_EQ(command.program, "/opt/enc");
    EXPECT_ARGS_EQ(command.args, expected);
}

TEST(BuildEncoderCommand, PathsTheToolsWouldMisreadGetADotSlash) {
    const RenderProfile profile;
    platform::Command command = build_encoder_command(
        "ffmpeg", profile, timeline_of({plan(0, "-in.mov", 0, 1, profile, false)}, profile),
        std::nullopt, temp_output_path("http:out.mp4", "r"));
    ASSERT_GE(command.args.size(), 7u);
    EXPECT_EQ(command.args[5], "-i");
    EXPECT_EQ(command.args[6], "./-in.mov");
    EXPECT_EQ(command.args.back(), "./http:out.mp4.tmp-r.mp4");
}

// Each source is read as the one file it names: a numbered-image name is
// told so before its "-i", and only that input is.
TEST(BuildEncoderCommand, InputsAreTheFilesTheSourcesName) {
    const RenderProfile profile;
    platform::Command command = build_encoder_command(
        "ffmpeg", profile,
        timeline_of({plan(0, "img%d.png", 0, 1, profile, false),
                     plan(1, "subfile,/start/0/end/0//:x.mp4", 0, 1, profile, false),
                     plan(2, "a%d.mov", 0, 1, profile, false),
                     plan(3, "/m/shot%04d.JPG", 0, 1, profile, false)},
                    profile),
        std::nullopt, temp_output_path("o.mp4", "r"));
    const auto graph = std::find(command.args.begin(), command.args.end(), "-filter_complex");
    const Args inputs(command.args.begin() + 5, graph);
    const Args expected = {
        "-pattern_type",
        "none",
        "-i",
        "img%d.png",
        "-i",
        "./subfile,/start/0/end/0//:x.mp4",
        "-i",
        "a%d.mov",
        "-pattern_type",
        "none",
        "-i",
        "/m/shot%04d.JPG",
    };
    EXPECT_EQ(inputs, expected);
}

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(EscapeSubtitlePath, ReplacementsInOrder) {
    const std::vector<TextCase> cases = {
        {"plain name.srt", "plain name.srt"},
        {"C:\\a\\b.srt", "./C\\:/a/b.srt"},
        {"/C:\\a\\b.srt", "/C\\:/a/b.srt"},
        {"d\\c:b.srt", "d/c\\:b.srt"},
        {"it's.srt", "it\\'s.srt"},
        {"x=1.srt", "x\\=1.srt"},
        {"C:\\subs\\ep1 final's.srt", "./C\\:/subs/ep1 final\\'s.srt"},
        // Local files, never URLs: the same "./" rule as the sources.
        {"http://127.0.0.1:8/x.srt", "./http\\://127.0.0.1\\:8/x.srt"},
        {"data:text/plain,1", "./data\\:text/plain,1"},
        {"file:s.srt", "./file\\:s.srt"},
        {"c:d.srt", "./c\\:d.srt"},
        {"subfile,/start/0/end/0//:x.srt", "./subfile,/start/0/end/0//\\:x.srt"},
        {"subfile,x.srt", "subfile,x.srt"},
        {"-s.srt", "-s.srt"},
        // White space at either end stays part of the name.
        {" s.srt", "\\ s.srt"},
        {"s.srt ", "s.srt\\ "},
        {"\ts.srt", "\\\ts.srt"},
        {" \r\ns b.srt\t ", "\\ \\\r\\\ns b.srt\\\t\\ "},
        {"  ", "\\ \\ "},
        {"a,b;c[d].srt", "a,b;c[d].srt"},
        {"\\:'=", "/\\:\\'\\="},
        {"字幕.srt", "字幕.srt"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_subtitle_path(c.input), c.expected) << c.input;
}

TEST(BuildFilterGraph, SubtitleStageQuotesTheEscapedPath) {
    const std::vector<TextCase> cases = {
        {"subs.srt", "[vout]subtitles='subs.srt'[vsub]"},
        {"it's.srt", "[vout]subtitles='it\\'\\''s.srt'[vsub]"},
        {"x=1.srt", "[vout]subtitles='x\\=1.srt'[vsub]"},
        {"/d/a:b.srt", "[vout]subtitles='/d/a\\:b.srt'[vsub]"},
        {"''", "[vout]subtitles='\\'\\''\\'\\'''[vsub]"},
    };
    const RenderProfile profile;
    const std::vector<ClipPlan> plans = {plan(0, "a.mov", 0, 1, profile, true)};
    for (const auto& c : cases) {
        FilterGraph graph = build_filter_graph(profile, timeline_of(plans, profile), c.input);
        std::string tail = graph.graph.substr(graph.graph.rfind(";[vout]") + 1);
        EXPECT_EQ(tail, c.expected) << c.input;
        EXPECT_EQ(graph.output_label, "[vsub]");
    }
}

TEST(TempOutputPath, BesideTheOutputWithSlashesOfTheIdReplaced) {
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
        {{"out.mp4", "abc"}, "out.mp4.tmp-abc.mp4"},
        {{"/out/ep1.mp4", "r42"}, "/out/ep1.mp4.tmp-r42.mp4"},
        {{"d/out.mp4", "ep1/v2"}, "d/out.mp4.tmp-ep1_v2.mp4"},
        {{"d/out.mp4", "x/../../y"}, "d/out.mp4.tmp-x_.._.._y.mp4"},
        {{"o.mp4", "镜头 \\1"}, "o.mp4.tmp-镜头 \\1.mp4"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(temp_output_path(input.first, input.second), expected) << input.second;
    }
}

}  // namespace
}  // namespace teska::render
