// The render with the real encoder and prober on tiny media that the tests
// generate, checked on the published file itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

// Streams of a file as "key=value|..." lines.
std::string stream_summary(const std::string& path) {
    // The probe prints fields in its own order, not the order asked for here, and leaves out those
    // that a stream type lacks. Expected strings therefore put codec_name before codec_type, and
    // the sound line has no width or height.
    return run_tool(REAL_FFPROBE, {"-v", "error", "-show_entries",
                                   "stream=codec_type,codec_name,width,height,sample_rate", "-of",
                                   "compact=p=0", path})
        .out;
}

// Counts by decoding the whole first video stream instead of trusting the number the container
// states. The text keeps its newline, so callers compare with "50\n".
std::string counted_frames(const std::string& path) {
    return run_tool(REAL_FFPROBE,
                    {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                     "stream=nb_read_frames", "-of", "csv=p=0", path})
        .out;
}

// A failed probe gives text that strtod reads as 0, which no test here takes for a valid length.
double duration_seconds(const std::string& path) {
    std::string text = run_tool(REAL_FFPROBE, {"-v", "error", "-show_entries", "format=duration",
                                               "-of", "csv=p=0", path})
                           .out;
    return std::strtod(text.c_str(), nullptr);
}

// One decoded picture as packed RGB, width * height * 3 bytes.
std::string frame_rgb(const std::string& path, const std::string& at_seconds) {
    // With -ss ahead of -i the seek applies to the input. The picture comes back as raw bytes on
    // stdout, so callers check its size before they trust row offsets into it.
    return run_tool(REAL_FFMPEG, {"-v", "error", "-ss", at_seconds, "-i", path, "-frames:v", "1",
                                  "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
        .out;
}

// Scans the bytes [begin, end), cut off at the end of the string. With nothing to scan the result
// is -1, which is neither 0 nor above 128, so an empty picture passes neither as black nor as
// bright.
int brightest(const std::string& rgb, std::size_t begin, std::size_t end) {
    int max = -1;
    for (std::size_t i = begin; i < end && i < rgb.size(); ++i) {
        // Where char is signed, a full white byte of 255 would read as -1 without the step through
        // unsigned char.
        max = std::max(max, static_cast<int>(static_cast<unsigned char>(rgb[i])));
    }
    return max;
}

// The loudest mono sample of a stretch of the sound track.
int loudest(const std::string& path, const std::string& from, const std::string& length) {
    std::string pcm = run_tool(REAL_FFMPEG, {"-v", "error", "-ss", from, "-t", length, "-i", path,
                                             "-vn", "-f", "s16le", "-ac", "1", "-ar", "48000", "-"})
                          .out;
    // Starting below zero keeps a stretch that decoded to nothing apart from real silence, which
    // gives 0.
    int max = -1;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        // Samples are little endian, low byte first: bytes 0x18 0xFC make 0xFC18, which is -1000
        // as a signed 16-bit value and counts as 1000. Widening to int before abs lets -32768
        // become 32768 without overflow.
        auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) |
                                                (static_cast<unsigned char>(pcm[i + 1]) << 8));
        max = std::max(max, std::abs(static_cast<int>(sample)));
    }
    return max;
}

class RenderRealTools : public RealToolsTest<RenderRealTools> {
  public:
    // 2 s at 25 fps with a tone, and 1 s at 30 fps without any sound.
    static std::string make_media(const TempDir& into) {
        RunResult a = run_tool(
            REAL_FFMPEG,
            {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f",
             "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-c:v", "libx264",
             "-preset", "ultrafast", "-c:a", "aac", "-shortest", into.file("with_audio.mp4")});
        // The 30 fps rate differs on purpose from the 25 fps the tests render at, so using this
        // clip also exercises rate conversion.
        RunResult b =
            run_tool(REAL_FFMPEG, {"-v", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=160x120:rate=30:duration=1", "-c:v", "libx264",
                                   "-preset", "ultrafast", into.file("no_audio.mp4")});
        // An empty string means both files were made; otherwise the text describes the run that
        // failed, the first one taking precedence.
        if (a.code != 0) return a.describe();
        return b.code == 0 ? "" : b.describe();
    }

  protected:
    // The single cue runs from 0 to 10 s, longer than the renders here, so whichever frame a test
    // samples has the text on it.
    static std::string subtitle_file(const TempDir& dir, const std::string& name) {
        return dir.write(name, "1\n00:00:00,000 --> 00:00:10,000\nHELLO WORLD\n");
    }

    RunResult render(const std::string& manifest, const std::string& cwd) {
        return run_render(manifest, cwd, REAL_FFMPEG, REAL_FFPROBE);
    }

    // Every line after admission but the last is a render progress event.
    static void expect_progress_then(const RunResult& result, const std::string& render_id,
                                     std::optional<std::uint64_t> total, const std::string& last) {
        // The ASSERTs below leave only this helper, not the calling test, so a caller that indexes
        // into the lines needs its own size check.
        Lines lines = render_lines(result);
        ASSERT_FALSE(lines.empty()) << result.describe();
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const std::string& line = lines[i];
            std::size_t at = line.find("\"frames_done\":");
            ASSERT_NE(at, std::string::npos) << line;
            // Skips the 14 characters of the key with its quotes and colon. The count is read from
            // the line and put back into the expected one, so the comparison fixes everything in
            // the line except how far the encoder had got.
            std::uint64_t done = std::strtoull(line.c_str() + at + 14, nullptr, 10);
            // The admission lines hold seq 1 and 2 and are not in this list, so index 0 has seq 3
            // and the last of n lines has seq n + 2.
            EXPECT_EQ(line, progress_line(render_id, 3 + i, done, total));
        }
        EXPECT_EQ(lines.back(), last) << result.describe();
    }

    TempDir dir;
};

// At 25 fps the clips take 25, 12 and 13 frames, 50 in all: the first ends at 1.0 s, the
// placeholder at 1.48 s, the last at 2.0 s. The sampling times below follow from these borders.
TEST_F(RenderRealTools, TimelineOfSoundSilencePlaceholderAndSubtitles) {
    std::string output = dir.file("out/timeline.mp4");
    std::string manifest =
        manifest_text("ep1/v2",
                      {clip("a", media->file("with_audio.mp4"), frames(10, 35)),
                       placeholder("gap", 12), clip("b", media->file("no_audio.mp4"), nullptr, 13)},
                      {{"profile", profile(320, 240, 25, 1)},
                       {"preview", true},
                       {"expected_frames", 50},
                       {"subtitles", subtitle_file(dir, "subs/ep1 final's.srt")},
                       {"output", output}});
    RunResult result = render(manifest, dir.path());

    ASSERT_EQ(result.code, 0) << result.describe();
    Lines lines = render_lines(result);
    expect_progress_then(result, "ep1/v2", 50,
                         done_line("ep1/v2", lines.size() + 2, output, 50, 50));
    ASSERT_GE(lines.size(), 2u);
    // The progress line just before the final one must already report all 50 frames.
    EXPECT_EQ(lines[lines.size() - 2], progress_line("ep1/v2", lines.size() + 1, 50, 50));
    // The output directory did not exist before the render, and no temporary file may remain in it
    // afterwards.
    EXPECT_EQ(list_dir(dir.file("out")), Lines{"timeline.mp4"});

    // The source tone has 44100 samples a second, so 48000 here shows that the sound was
    // resampled.
    EXPECT_EQ(stream_summary(output),
              "codec_name=h264|codec_type=video|width=320|height=240\n"
              "codec_name=aac|codec_type=audio|sample_rate=48000\n");
    EXPECT_EQ(counted_frames(output), "50\n");
    // The tolerance is a little over one frame, which lasts 0.04 s.
    EXPECT_NEAR(duration_seconds(output), 2.0, 0.05);

    // The placeholder (1.0 s to 1.48 s) is black above the subtitle, which is
    // burned in below; the first clip's picture is not black.
    const std::size_t row = 320 * 3;
    // The middle of the placeholder, frame 31 of a stretch that covers frames 25 to 36, well away
    // from both neighbours.
    std::string placeholder = frame_rgb(output, "1.24");
    ASSERT_EQ(placeholder.size(), 320u * 240 * 3);
    EXPECT_EQ(brightest(placeholder, 0, 120 * row), 0);
    EXPECT_GT(brightest(placeholder, 180 * row, 240 * row), 128);
    EXPECT_GT(brightest(frame_rgb(output, "0.5"), 0, 120 * row), 128);

    // Tone from the first clip, silence from the placeholder and the mute one.
    EXPECT_GT(loudest(output, "0.2", "0.6"), 1000);
    // The stretch from 1.1 s to 1.9 s starts 0.1 s after the tone ends, which keeps the lossy
    // codec's spread around that border out of an exact comparison with 0.
    EXPECT_EQ(loudest(output, "1.1", "0.8"), 0);
}

// The window 0 to 20 yields 20 frames against 21 expected, so the encode itself succeeds and only
// the count afterwards rejects it.
TEST_F(RenderRealTools, AFrameTotalThatDiffersIsNotPublished) {
    std::string output = dir.file("out.mp4");
    dir.write("out.mp4", "previous");
    std::string manifest = manifest_text(
        "r", {clip("a", media->file("with_audio.mp4"), frames(0, 20))},
        {{"profile", profile(160, 120, 25, 1)}, {"expected_frames", 21}, {"output", output}});
    RunResult result = render(manifest, dir.path());

    EXPECT_EQ(result.code, 3) << result.describe();
    Lines lines = render_lines(result);
    expect_progress_then(
        result, "r", 21,
        R"({"attempt":1,"code":"QC_FRAME_MISMATCH","frames":20,"message":"质检帧数 20 与期望 21 不符，未发布","render_id":"r","seq":)" +
            std::to_string(lines.size() + 2) + R"(,"type":"error"})");
    EXPECT_EQ(read_file(output), "previous");
    // Besides the untouched old file nothing may remain, so the rejected render has to be removed
    // as well.
    EXPECT_EQ(list_dir(dir.path()), Lines{"out.mp4"});
}

TEST_F(RenderRealTools, PathsThatLookLikeOptionsOrUrlsReachTheTools) {
    // The leading dash would read as an option if passed on bare, and the colon in the output path
    // below as a protocol prefix. Both paths are relative and resolve against the working
    // directory given to render.
    dir.write("-clip.mp4", read_file(media->file("with_audio.mp4")));
    std::string manifest = manifest_text("r", {clip("a", "-clip.mp4", frames(0, 10))},
                                         {{"profile", profile(160, 120, 25, 1)},
                                          {"expected_frames", 10},
                                          {"output", "take:1/out.mp4"}});
    RunResult result = render(manifest, dir.path());

    ASSERT_EQ(result.code, 0) << result.describe();
    Lines lines = render_lines(result);
    // The final event repeats the output path as the manifest wrote it, still relative.
    expect_progress_then(result, "r", 10,
                         done_line("r", lines.size() + 2, "take:1/out.mp4", 10, 10));
    EXPECT_EQ(list_dir(dir.file("take:1")), Lines{"out.mp4"});
    // The sound came through the probe of the oddly named source.
    EXPECT_GT(loudest(dir.file("take:1/out.mp4"), "0.1", "0.2"), 1000);
}

TEST_F(RenderRealTools, SubtitleFileNamesWithTheGraphsSpecialCharactersBurnIn) {
    // Quotes, equals signs, colons, commas, semicolons and brackets all have a meaning in ffmpeg's
    // filter graph syntax, so a name that is not escaped would split or end the filter's argument.
    const std::vector<std::string> names = {
        "it's.srt", "x=1.srt", "a:b.srt",         "a,b.srt",
        "a;b.srt",  "[x].srt", "第一集 字幕.srt", "all ' = : , ; [ ] 字幕.srt",
    };
    for (const std::string& name : names) {
        // A fresh directory for each name, so a file left by an earlier round cannot satisfy a
        // later one.
        TempDir case_dir;
        std::string output = case_dir.file("out.mp4");
        // A placeholder alone gives a black picture, which leaves the subtitle as the only thing
        // that can be bright.
        std::string manifest = manifest_text("r", {placeholder("gap", 10)},
                                             {{"profile", profile(160, 120, 25, 1)},
                                              {"preview", true},
                                              {"expected_frames", 10},
                                              {"subtitles", subtitle_file(case_dir, name)},
                                              {"output", output}});
        RunResult result = render(manifest, case_dir.path());
        EXPECT_EQ(result.code, 0) << name << "\n" << result.describe();
        Lines lines = render_lines(result);
        ASSERT_FALSE(lines.empty()) << name;
        EXPECT_EQ(lines.back(), done_line("r", lines.size() + 2, output, 10, 10)) << name;
        // Black everywhere but where the text was burned in.
        const std::size_t row = 160 * 3;
        std::string picture = frame_rgb(output, "0.2");
        ASSERT_EQ(picture.size(), 160u * 120 * 3) << name;
        EXPECT_EQ(brightest(picture, 0, 60 * row), 0) << name;
        EXPECT_GT(brightest(picture, 90 * row, 120 * row), 128) << name;
    }
}

}  // namespace
}  // namespace teska::render
