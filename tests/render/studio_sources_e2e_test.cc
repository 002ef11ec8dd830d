// Renders of the kinds of files a studio pipeline feeds the worker (pixel
// shapes other than square, sound and picture that start apart, sound or
// picture shorter than the window, mono and 5.1 sound, RGB pictures), made
// here with ffmpeg and measured on the published file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "render/media_measure.h"
#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

constexpr int RATE = 25;
constexpr std::size_t SAMPLES_PER_FRAME = 48000 / RATE;

// A flat light-grey picture of `size` with sample aspect ratio `sar`.
std::string grey(const std::string& size, const std::string& sar, double seconds) {
    return "color=c=0xC8C8C8:s=" + size + ":r=25:d=" + std::to_string(seconds) + ",setsar=" + sar;
}

// A tone of amplitude 0.9 on every channel of `layout`.
std::string loud(const std::string& layout, int channels, int rate) {
    std::string each = "0.9*sin(2*PI*440*t)";
    std::string exprs = each;
    for (int i = 1; i < channels; ++i) exprs += "|" + each;
    return "aevalsrc=" + exprs + ":c=" + layout + ":s=" + std::to_string(rate) + ":d=0.4";
}

// Grey with a white flash from `at` for one frame, and a 1 kHz beep at the
// same instant, `seconds` long.
std::string flash_at(double at, double seconds) {
    return "color=c=0x808080:s=160x120:r=25:d=" + std::to_string(seconds) +
           ",drawbox=c=white:t=fill:enable=between(t\\," + std::to_string(at) + "\\," +
           std::to_string(at + 0.039) + ")";
}
std::string beep_at(double at, double seconds) {
    return "aevalsrc=if(between(t\\," + std::to_string(at) + "\\," + std::to_string(at + 0.04) +
           ")\\,0.8*sin(2*PI*1000*t)\\,0):s=48000:d=" + std::to_string(seconds);
}

struct Shape {
    std::string name;
    std::string size;
    std::string sar;
    int width_at_640x360;  // of the picture inside its bars
    bool rotated = false;  // stored lying down, with a rotation to stand it up
};

// Display shapes 4:3, 4:3, 4:3, 16:9, 16:9, 9:16 (a phone clip stored lying
// down with a rotation), and a little over 16:9.
const std::vector<Shape> SHAPES = {
    {"square", "320x240", "1", 480},      {"pal", "360x288", "16/15", 480},
    {"ntsc", "360x240", "8/9", 480},      {"hdv", "480x360", "4/3", 640},
    {"palwide", "360x288", "64/45", 640}, {"phone", "320x180", "1", 202, true},
    {"odd", "853x480", "1", 640},
};

class StudioSources : public RealToolsTest<StudioSources> {
  public:
    static std::string make_media(const TempDir& into) {
        std::vector<std::vector<std::string>> files;
        for (const Shape& s : SHAPES) {
            std::string name = s.rotated ? s.name + "-flat.mp4" : s.name + ".mp4";
            files.push_back({"-f", "lavfi", "-i", grey(s.size, s.sar, 0.4), "-c:v", "libx264",
                             "-preset", "ultrafast", into.file(name)});
            if (s.rotated) {
                files.push_back({"-i", into.file(name), "-c", "copy", "-metadata:s:v:0",
                                 "rotate=90", into.file(s.name + ".mp4")});
            }
        }
        // Sound 0.5 s after the picture; picture 0.5 s after the sound; both
        // together. The flash and the beep are at 1.0 s of the file in each.
        files.push_back({"-f", "lavfi", "-i", flash_at(1.0, 2), "-itsoffset", "0.5", "-f", "lavfi",
                         "-i", beep_at(0.5, 1.5), "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                         "aac", into.file("sound-late.mp4")});
        files.push_back({"-f", "lavfi", "-i", flash_at(0.5, 1.5), "-c:v", "libx264", "-preset",
                         "ultrafast", into.file("late-picture.mp4")});
        files.push_back(
            {"-f", "lavfi", "-i", beep_at(1.0, 2), "-c:a", "aac", into.file("early-sound.m4a")});
        files.push_back({"-itsoffset", "0.5", "-i", into.file("late-picture.mp4"), "-i",
                         into.file("early-sound.m4a"), "-c", "copy",
                         into.file("picture-late.mp4")});
        files.push_back({"-f", "lavfi", "-i", flash_at(1.0, 2), "-f", "lavfi", "-i",
                         beep_at(1.0, 2), "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                         into.file("together.mp4")});
        // 1 s of picture with 0.5 s of sound, and 0.6 s of picture with 1 s.
        files.push_back({"-f", "lavfi", "-i", grey("160x120", "1", 1), "-f", "lavfi", "-i",
                         "sine=f=440:d=0.5", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                         "aac", into.file("short-sound.mp4")});
        files.push_back({"-f", "lavfi", "-i", grey("160x120", "1", 0.6), "-f", "lavfi", "-i",
                         "sine=f=440:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                         into.file("short-picture.mp4")});
        // Loud sound in three layouts, uncompressed so that the level is exact.
        const std::vector<std::vector<std::string>> layouts = {
            {"mono.mov", "mono", "1", "44100"},
            {"stereo.mov", "stereo", "2", "48000"},
            {"surround.mov", "5.1", "6", "48000"}};
        for (const auto& l : layouts) {
            files.push_back({"-f", "lavfi", "-i", grey("160x120", "1", 0.4), "-f", "lavfi", "-i",
                             loud(l[1], std::atoi(l[2].c_str()), std::atoi(l[3].c_str())), "-c:v",
                             "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le",
                             into.file(l[0])});
        }
        // Saturated colours: green as RGB, orange as YUV untagged, tagged
        // BT.601 and tagged BT.709 (stored without loss).
        files.push_back({"-f", "lavfi", "-i", "color=c=0x00FE00:s=160x120:r=25:d=0.4", "-pix_fmt",
                         "rgb24", "-c:v", "png", into.file("green-rgb.mov")});
        const std::vector<std::vector<std::string>> tags = {
            {"orange-untagged.mp4"},
            {"orange-601.mp4", "-colorspace", "smpte170m", "-color_primaries", "smpte170m",
             "-color_trc", "smpte170m"},
            {"orange-709.mp4", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
             "bt709"}};
        for (const auto& t : tags) {
            std::vector<std::string> args = {"-f",       "lavfi",
                                             "-i",       "color=c=0xE06010:s=160x120:r=25:d=0.4",
                                             "-pix_fmt", "yuv420p"};
            args.insert(args.end(), t.begin() + 1, t.end());
            args.insert(args.end(),
                        {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", into.file(t[0])});
            files.push_back(args);
        }
        for (auto& args : files) {
            if (std::string failed = make_file(args); !failed.empty()) return failed;
        }
        return "";
    }

  protected:
    void SetUp() override { RealToolsTest::SetUp(); }

    RunResult render(const Array& clips, std::uint64_t expected, const std::string& output,
                     Value profile_value = profile(640, 360, RATE, 1)) {
        return run_render(manifest_text("r", clips,
                                        {{"profile", std::move(profile_value)},
                                         {"expected_frames", expected},
                                         {"output", output}}),
                          dir.path(), REAL_FFMPEG, REAL_FFPROBE);
    }

    // The render ended with "done" for `frames` frames.
    static void expect_done(const RunResult& result, const std::string& output,
                            std::uint64_t frames) {
        ASSERT_EQ(result.code, 0) << result.describe();
        Lines lines = render_lines(result);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), done_line("r", lines.size() + 2, output, frames, frames));
    }

    TempDir dir;
};

TEST_F(StudioSources, MixedPixelShapesJoinAndEachKeepsItsShape) {
    Array clips;
    for (const Shape& s : SHAPES)
        clips.push_back(clip(s.name, media->file(s.name + ".mp4"), frames(0, 5)));
    std::string output = dir.file("shapes.mp4");
    RunResult result = render(std::move(clips), 5 * SHAPES.size(), output);
    expect_done(result, output, 5 * SHAPES.size());

    EXPECT_EQ(stream_values(output, "v:0",
                            "stream=width,height,sample_aspect_ratio,display_aspect_ratio"),
              "640|360|1:1|16:9");
    Pictures seen = pictures(output, 640, 360);
    ASSERT_EQ(seen.frames.size(), 5 * SHAPES.size());
    for (std::size_t i = 0; i < SHAPES.size(); ++i) {
        EXPECT_NEAR(seen.bright_width(5 * i + 2), SHAPES[i].width_at_640x360, 2) << SHAPES[i].name;
    }
}

TEST_F(StudioSources, AnAnamorphicClipAloneFillsItsFrameWithSquarePixels) {
    for (const std::string& name : {std::string("hdv"), std::string("palwide")}) {
        std::string output = dir.file(name + "-alone.mp4");
        expect_done(render({clip(name, media->file(name + ".mp4"), frames(0, 5))}, 5, output),
                    output, 5);
        EXPECT_EQ(stream_values(output, "v:0", "stream=sample_aspect_ratio,display_aspect_ratio"),
                  "1:1|16:9")
            << name;
        EXPECT_NEAR(pictures(output, 640, 360).bright_width(2), 640, 2) << name;
    }
}

// Each source has its flash and its beep at 1.0 s of the file; the window
// [10, 40) starts at 0.4 s, so both belong at frame 15 of the clip.
TEST_F(StudioSources, PictureAndSoundThatStartApartStayInSync) {
    const std::vector<std::string> sources = {"together", "sound-late", "picture-late"};
    Array clips;
    for (const std::string& name : sources) {
        clips.push_back(clip(name, media->file(name + ".mp4"), frames(10, 40)));
    }
    std::string output = dir.file("sync.mp4");
    expect_done(render(std::move(clips), 90, output, profile(160, 120, RATE, 1)), output, 90);

    Pictures seen = pictures(output, 160, 120);
    Sound heard = sound(output, 2);
    ASSERT_EQ(seen.frames.size(), 90u);
    for (std::size_t k = 0; k < sources.size(); ++k) {
        std::size_t flash = 30 * k;
        while (flash < 30 * k + 30 && seen.mean(flash) < 200) ++flash;
        std::size_t beep =
            heard.onset(30 * k * SAMPLES_PER_FRAME, (30 * k + 30) * SAMPLES_PER_FRAME);
        EXPECT_NEAR(static_cast<double>(flash), static_cast<double>(30 * k + 15), 1) << sources[k];
        EXPECT_NEAR(static_cast<double>(beep) / SAMPLES_PER_FRAME, static_cast<double>(flash), 1)
            << sources[k] << ": beep at sample " << beep << ", flash at frame " << flash;
    }
}

TEST_F(StudioSources, TheSoundLastsAsLongAsThePictureWhenTheLastClipsSoundIsShort) {
    std::string output = dir.file("short-sound.mp4");
    expect_done(render({clip("a", media->file("square.mp4"), frames(0, 10)),
                        clip("b", media->file("short-sound.mp4"), frames(0, 25))},
                       35, output),
                output, 35);
    EXPECT_NEAR(stream_duration(output, "a:0"), stream_duration(output, "v:0"), 1.0 / RATE);
    EXPECT_NEAR(stream_duration(output, "v:0"), 35.0 / RATE, 0.5 / RATE);
}

// The source has 15 frames of picture for a window of 25, and sound for all
// of it: the file holds 25 real frames, wherever the clip stands.
TEST_F(StudioSources, MissingPicturesAreNotInventedWhereverTheClipStands) {
    const Value shortfall = clip("short", media->file("short-picture.mp4"), frames(0, 25));
    const Value whole = clip("whole", media->file("square.mp4"), frames(0, 10));
    const std::vector<std::pair<std::string, Array>> timelines = {
        {"in the middle", {whole, shortfall, whole}},
        {"at the end", {whole, whole, shortfall}},
    };
    for (const auto& [where, clips] : timelines) {
        std::string output = dir.file("short-picture.mp4");
        RunResult result = render(clips, 45, output);
        EXPECT_EQ(result.code, 3) << where << "\n" << result.describe();
        Lines lines = render_lines(result);
        ASSERT_FALSE(lines.empty()) << where;
        EXPECT_EQ(
            lines.back(),
            R"({"attempt":1,"code":"QC_FRAME_MISMATCH","frames":35,"message":"质检帧数 35 与期望 45 不符，未发布","render_id":"r","seq":)" +
                std::to_string(lines.size() + 2) + R"(,"type":"error"})")
            << where;
        EXPECT_FALSE(file_exists(output)) << where;
    }
}

TEST_F(StudioSources, MixedChannelLayoutsBecomeStereoWithoutClipping) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"mono", "surround"}, {"stereo", "surround"}, {"surround", "mono"}};
    for (const auto& [first, second] : pairs) {
        std::string output = dir.file(first + "-" + second + ".mp4");
        expect_done(render({clip("a", media->file(first + ".mov"), frames(0, 10)),
                            clip("b", media->file(second + ".mov"), frames(0, 10))},
                           20, output),
                    output, 20);
        EXPECT_EQ(stream_values(output, "a:0", "stream=sample_rate,channels,channel_layout"),
                  "48000|2|stereo")
            << first << " then " << second;
        Sound heard = sound(output, 2);
        for (int channel = 0; channel < 2; ++channel) {
            EXPECT_LT(heard.peak(channel), 1.0f) << first << " then " << second;
            // Both clips are heard on both channels.
            for (std::size_t k = 0; k < 2; ++k) {
                EXPECT_GT(heard.peak(channel, (10 * k + 3) * SAMPLES_PER_FRAME,
                                     (10 * k + 7) * SAMPLES_PER_FRAME),
                          0.3f)
                    << first << " then " << second << ", clip " << k << ", channel " << channel;
            }
        }
    }
}

// One picture's middle pixel as 8-bit values in `pix_fmt` (rgb24: R, G, B;
// yuv420p: Y, U, V), decoded with `filter` first when it is not empty.
std::vector<int> middle_pixel(const std::string& path, const std::string& pix_fmt,
                              const std::string& filter = "") {
    std::vector<std::string> args = {"-v", "error", "-i", path, "-frames:v", "1"};
    if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
    args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", pix_fmt, "-"});
    std::string raw = run_tool(REAL_FFMPEG, args).out;
    auto byte = [&](std::size_t i) {
        return i < raw.size() ? static_cast<int>(static_cast<unsigned char>(raw[i])) : -1;
    };
    const std::size_t w = 160, h = 120, x = 80, y = 60;
    if (pix_fmt == "rgb24") {
        std::size_t at = (y * w + x) * 3;
        return {byte(at), byte(at + 1), byte(at + 2)};
    }
    std::size_t chroma = w * h + (y / 2) * (w / 2) + x / 2;
    return {byte(y * w + x), byte(chroma), byte(chroma + (w / 2) * (h / 2))};
}

void expect_near(const std::vector<int>& seen, const std::vector<int>& wanted, int within,
                 const std::string& what) {
    ASSERT_EQ(seen.size(), wanted.size()) << what;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NEAR(seen[i], wanted[i], within) << what << ", component " << i;
    }
}

TEST_F(StudioSources, RgbPicturesAreConvertedAndTaggedForHdPlayers) {
    std::string output = dir.file("green.mp4");
    expect_done(render({clip("g", media->file("green-rgb.mov"), frames(0, 5))}, 5, output,
                       profile(160, 120, RATE, 1)),
                output, 5);
    EXPECT_EQ(stream_values(output, "v:0", "stream=color_space,color_transfer,color_primaries"),
              "bt709|bt709|bt709");
    // As a player that reads the file as BT.709 shows it.
    expect_near(middle_pixel(output, "rgb24", "scale=in_color_matrix=bt709"), {0, 254, 0}, 3,
                "green");
}

TEST_F(StudioSources, YuvPicturesKeepTheirValuesWhateverTheirTag) {
    for (const std::string name : {"orange-untagged", "orange-601", "orange-709"}) {
        std::string output = dir.file(name + "-out.mp4");
        expect_done(render({clip("o", media->file(name + ".mp4"), frames(0, 5))}, 5, output,
                           profile(160, 120, RATE, 1)),
                    output, 5);
        expect_near(middle_pixel(output, "yuv420p"),
                    middle_pixel(media->file(name + ".mp4"), "yuv420p"), 1, name);
    }
}

TEST_F(StudioSources, TheEncodersOwnErrorReachesTheLogFile) {
    std::string broken = dir.write("broken.mp4", "not a video at all");
    std::string log = dir.write("task.log", "earlier task output\n");
    WorkerRun run;
    run.input = manifest_text("r", {clip("c", broken, frames(0, 5))},
                              {{"expected_frames", 5}, {"output", dir.file("out.mp4")}});
    run.cwd = dir.path();
    // A prober that finds no sound lets the real encoder meet the file.
    run.env = tool_environment(REAL_FFMPEG, dir.write_script("no-sound-prober", "exit 0"));
    run.env.push_back({"TESKA_ENCODER_LOG", log});
    RunResult result = teska::testing::run_worker(run);

    EXPECT_EQ(result.code, 3) << result.describe();
    EXPECT_EQ(render_lines(result),
              Lines{error_line("r", 3, "RENDER_FAILED", "ffmpeg 退出码 Some(1)")});
    // Appended after what was there, ending with ffmpeg's verdict on the file.
    std::string logged = read_file(log);
    EXPECT_TRUE(logged.starts_with("earlier task output\n")) << logged;
    EXPECT_TRUE(logged.ends_with("\n" + broken + ": Invalid data found when processing input\n"))
        << logged;
}

}  // namespace
}  // namespace teska::render
