// A whole studio timeline with the real tools: twelve clips of every kind a
// pipeline sends (HD, PAL DV, HDV, a rotated phone clip, ProRes 4:2:2 10-bit,
// RGB, sound that starts late, mono, 5.1, no sound, a placeholder) under
// subtitles, rendered at 1920x1080 and 1280x720 and measured clip by clip.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "render/media_measure.h"
#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

constexpr std::uint64_t CLIP_FRAMES = 12;  // half a second at 24 fps
constexpr std::size_t SAMPLES_PER_FRAME = 2000;

struct Source {
    std::string name;  // "" for the placeholder
    std::string size;
    std::string sar;
    std::string rate;
    double aspect;      // display width over height
    std::string sound;  // "stereo", "mono", "5.1", "late" or "" for none
    std::string video;  // encoder options
    std::string ext;
    double flash = 0.5;    // seconds into the file; the window starts 0.25 s before
    bool rotated = false;  // stored lying down, with a rotation to stand it up
};

const std::vector<Source> SOURCES = {
    {"hd", "1920x1080", "1", "24", 16.0 / 9, "stereo", "libx264", "mp4"},
    {"pal-dv", "720x576", "16/15", "25", 4.0 / 3, "stereo", "libx264", "mov"},
    {"hdv", "1440x1080", "4/3", "25", 16.0 / 9, "stereo", "libx264", "mp4"},
    {"phone", "640x360", "1", "30", 9.0 / 16, "stereo", "libx264", "mp4", 0.5, true},
    {"prores", "960x540", "1", "24", 16.0 / 9, "stereo", "prores_ks", "mov"},
    {"rgb", "640x480", "1", "25", 4.0 / 3, "stereo", "png", "mov"},
    {"late", "1280x720", "1", "24", 16.0 / 9, "late", "libx264", "mp4", 1.0},
    {"mono", "640x360", "1", "24", 16.0 / 9, "mono", "libx264", "mov"},
    {"surround", "640x360", "1", "24", 16.0 / 9, "5.1", "libx264", "mov"},
    {"mute", "640x360", "1", "24", 16.0 / 9, "", "libx264", "mp4"},
    {"", "", "", "", 0, "", "", ""},
    {"ntsc-dv", "720x480", "8/9", "30000/1001", 4.0 / 3, "stereo", "libx264", "mov"},
};

std::string file_name(const Source& s) { return s.name + "." + s.ext; }

// The first frame at or after `at` s, as ffmpeg's lavfi sees the rate.
double first_frame_after(double at, const std::string& rate) {
    std::size_t slash = rate.find('/');
    double fps = slash == std::string::npos
                     ? std::stod(rate)
                     : std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
    return std::ceil(at * fps - 1e-9) / fps;
}

// A light-grey picture with a white flash on one frame and a loud beep at
// the same instant (0.9 on every channel, so that a careless 5.1 downmix
// clips).
std::vector<std::string> source_args(const Source& s, const std::string& path) {
    double flash = first_frame_after(s.flash, s.rate);
    std::string at = std::to_string(flash);
    std::string seconds = s.sound == "late" ? "1.5" : "1";
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "color=c=0xC8C8C8:s=" + s.size + ":r=" + s.rate + ":d=" +
                                         seconds + ",drawbox=c=white:t=fill:enable=between(t\\," +
                                         at + "\\," + at + "+0.001),setsar=" + s.sar};
    if (!s.sound.empty()) {
        int channels = s.sound == "mono" ? 1 : s.sound == "5.1" ? 6 : 2;
        std::string layout = s.sound == "mono" ? "mono" : s.sound == "5.1" ? "5.1" : "stereo";
        std::string beep =
            "if(between(t\\," + at + "\\," + at + "+0.04)\\,0.9*sin(2*PI*1000*t)\\,0)";
        std::string exprs = beep;
        for (int i = 1; i < channels; ++i) exprs += "|" + beep;
        if (s.sound == "late") {
            // The sound begins 0.5 s into the file; its own clock starts there.
            exprs = "if(between(t+0.5\\," + at + "\\," + at + "+0.04)\\,0.9*sin(2*PI*1000*t)\\,0)";
            exprs += "|" + exprs;
            args.insert(args.end(), {"-itsoffset", "0.5"});
        }
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 "aevalsrc=" + exprs + ":c=" + layout +
                                     ":s=" + (s.sound == "mono" ? "44100" : "48000") +
                                     ":d=" + (s.sound == "late" ? "1" : seconds)});
        args.insert(args.end(), {"-c:a", s.ext == "mov" ? "pcm_s16le" : "aac"});
    }
    args.insert(args.end(), {"-c:v", s.video});
    if (s.video == "libx264") args.insert(args.end(), {"-preset", "ultrafast"});
    if (s.video == "prores_ks")
        args.insert(args.end(), {"-profile:v", "2", "-pix_fmt", "yuv422p10le"});
    if (s.video == "png") args.insert(args.end(), {"-pix_fmt", "rgb24"});
    args.push_back(path);
    return args;
}

class StudioTimeline : public RealToolsTest<StudioTimeline> {
  public:
    static std::string make_media(const TempDir& into) {
        for (const Source& s : SOURCES) {
            if (s.name.empty()) continue;
            std::string stored = s.rotated ? s.name + "-stored." + s.ext : file_name(s);
            if (std::string failed = make_file(source_args(s, into.file(stored)));
                !failed.empty()) {
                return failed;
            }
            if (!s.rotated) continue;
            if (std::string failed =
                    make_file({"-i", into.file(stored), "-c", "copy", "-metadata:s:v:0",
                               "rotate=90", into.file(file_name(s))});
                !failed.empty()) {
                return failed;
            }
        }
        return "";
    }
};

TEST_F(StudioTimeline, RendersEveryKindOfSourceAtEachProfile) {
    TempDir dir;
    std::string subtitles = dir.write("subs.srt", "1\n00:00:00,000 --> 00:01:00,000\nSUBTITLE\n");
    Array clips;
    for (const Source& s : SOURCES) {
        if (s.name.empty()) {
            clips.push_back(placeholder("gap", CLIP_FRAMES));
            continue;
        }
        std::uint64_t first = static_cast<std::uint64_t>(std::lround((s.flash - 0.25) * 24));
        clips.push_back(
            clip(s.name, media->file(file_name(s)), frames(first, first + CLIP_FRAMES)));
    }
    const std::uint64_t total = CLIP_FRAMES * SOURCES.size();

    for (const auto& [width, height] :
         std::vector<std::pair<int, int>>{{1920, 1080}, {1280, 720}}) {
        const std::string at = std::to_string(width) + "x" + std::to_string(height);
        std::string output = dir.file("timeline-" + at + ".mp4");
        RunResult result = run_render(manifest_text("r", clips,
                                                    {{"profile", profile(width, height, 24, 1)},
                                                     {"preview", true},
                                                     {"subtitles", subtitles},
                                                     {"expected_frames", total},
                                                     {"output", output}}),
                                      dir.path(), REAL_FFMPEG, REAL_FFPROBE);
        ASSERT_EQ(result.code, 0) << at << "\n" << result.describe();
        Lines lines = render_lines(result);
        EXPECT_EQ(lines.back(), done_line("r", lines.size() + 2, output, total, total)) << at;

        EXPECT_EQ(stream_values(output, "v:0",
                                "stream=width,height,sample_aspect_ratio,display_aspect_ratio"),
                  std::to_string(width) + "|" + std::to_string(height) + "|1:1|16:9")
            << at;
        EXPECT_EQ(stream_values(output, "a:0", "stream=sample_rate,channels,channel_layout"),
                  "48000|2|stereo")
            << at;
        EXPECT_NEAR(stream_duration(output, "v:0"), static_cast<double>(total) / 24, 0.01) << at;
        EXPECT_NEAR(stream_duration(output, "a:0"), stream_duration(output, "v:0"), 1.0 / 24) << at;

        // Measured at a quarter of the size, which keeps the pictures small.
        const int w = width / 4, h = height / 4;
        Pictures seen = pictures(output, w, h);
        Sound heard = sound(output, 2);
        ASSERT_EQ(seen.frames.size(), total) << at;
        for (int channel = 0; channel < 2; ++channel) {
            EXPECT_LT(heard.peak(channel), 1.0f) << at << ": clipped on channel " << channel;
        }
        for (std::size_t k = 0; k < SOURCES.size(); ++k) {
            const Source& s = SOURCES[k];
            const std::string what = at + ", clip " + std::to_string(k) + " " + s.name;
            const std::size_t begin = CLIP_FRAMES * k, end = begin + CLIP_FRAMES;
            // True shape: the picture's width between its bars.
            double shape_width = std::min(static_cast<double>(w), h * s.aspect);
            EXPECT_NEAR(seen.bright_width(begin + 2), shape_width, 2) << what;
            if (s.name.empty()) {
                // Black, with the subtitle burned in near the bottom.
                int brightest = 0;
                for (int y = h * 3 / 4; y < h; ++y) {
                    for (int x = 0; x < w; ++x)
                        brightest = std::max(brightest, seen.at(begin + 2, x, y));
                }
                EXPECT_GT(brightest, 128) << what;
            }
            if (s.sound.empty()) {
                EXPECT_LT(heard.peak(0, begin * SAMPLES_PER_FRAME, end * SAMPLES_PER_FRAME), 0.01f)
                    << what;
                continue;
            }
            // The flash, 0.25 s into the window, and the beep in the same frame.
            std::size_t flash = begin;
            while (flash < end && seen.at(flash, w / 2, h / 2) < 240) ++flash;
            EXPECT_NEAR(static_cast<double>(flash), static_cast<double>(begin + 6), 1) << what;
            std::size_t beep = heard.onset(begin * SAMPLES_PER_FRAME, end * SAMPLES_PER_FRAME);
            EXPECT_NEAR(static_cast<double>(beep) / SAMPLES_PER_FRAME, static_cast<double>(flash),
                        1)
                << what;
            for (int channel = 0; channel < 2; ++channel) {
                EXPECT_GT(heard.peak(channel, begin * SAMPLES_PER_FRAME, end * SAMPLES_PER_FRAME),
                          0.3f)
                    << what << ", channel " << channel;
            }
        }
    }
}

}  // namespace
}  // namespace teska::render
