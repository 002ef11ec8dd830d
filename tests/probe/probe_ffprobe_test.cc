// The probe with the real prober on media made by the real encoder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::testing {
namespace {

using render::test::REAL_FFMPEG;
using render::test::REAL_FFPROBE;

// One second of test picture and tone, 160x120 at 25 frames a second.
constexpr const char* CLIP_SUMMARY =
    R"({"duration":"1.000000","format":"mov,mp4,m4a,3gp,3g2,mj2","ok":true,"streams":[)"
    R"({"codec_name":"h264","codec_type":"video","height":120,"r_frame_rate":"25/1",)"
    R"("width":160},{"codec_name":"aac","codec_type":"audio","height":null,)"
    R"("r_frame_rate":"0/0","width":null}]})";

// make_media reports through its return value: an empty text for success, otherwise the
// description of the failed encoder run. The tests reach the files through media, and probe runs
// the worker among them.
class ProbeFfprobeTest : public render::test::RealToolsTest<ProbeFfprobeTest> {
  public:
    // The clip of CLIP_SUMMARY, a copy of it under a name the prober would
    // take for an option, and a text file that is no media at all.
    static std::string make_media(const TempDir& into) {
        // Two generated inputs of one second each, a 160x120 picture at 25 frames a second and a
        // 440 Hz tone, go into one file as H.264 and AAC. Size, rate, duration and codecs must
        // stay in step with CLIP_SUMMARY, which is compared as exact text.
        RunResult made =
            render::test::run_tool(REAL_FFMPEG, {"-v",
                                                 "error",
                                                 "-nostdin",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "testsrc=size=160x120:rate=25:duration=1",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "sine=frequency=440:duration=1",
                                                 "-c:v",
                                                 "libx264",
                                                 "-pix_fmt",
                                                 "yuv420p",
                                                 "-c:a",
                                                 "aac",
                                                 "-shortest",
                                                 "-y",
                                                 into.file("clip.mp4")});
        // Leave before the copy: with no clip.mp4 to read, copy_file would throw and the encoder's
        // own message would be lost.
        if (made.code != 0) return made.describe();
        std::filesystem::copy_file(into.file("clip.mp4"), into.file("-clip.mp4"));
        into.write("notes.txt", "not media at all\n");
        return "";
    }

  protected:
    // The media directory is passed as the place to run in, which is what lets the bare names
    // clip.mp4 and -clip.mp4 be found.
    static RunResult probe(const std::string& file) {
        return run_worker(
            {{"--probe", file}, "", {{"TESKA_FFPROBE_BIN", REAL_FFPROBE}}, media->path()});
    }
};

TEST_F(ProbeFfprobeTest, SummarisesMediaAndQuotesTheProbersRefusal) {
    struct Case {
        std::string file;
        int status;
        std::string line;
    };
    // The prober's own status 1 stands inside the message as Some(1), while the worker itself ends
    // with 3. The message names the file as the prober was given it, so -missing.mp4 comes back as
    // ./-missing.mp4 and an absolute path comes back unchanged.
    const Case cases[] = {
        {media->file("clip.mp4"), 0, CLIP_SUMMARY},
        {"clip.mp4", 0, CLIP_SUMMARY},
        // Given verbatim, the prober would take this name for an option.
        {"-clip.mp4", 0, CLIP_SUMMARY},
        {media->file("missing.mp4"), 3,
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(1): )" +
             media->file("missing.mp4") + R"(: No such file or directory","ok":false})"},
        {"-missing.mp4", 3,
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(1): ./-missing.mp4: )"
         R"(No such file or directory","ok":false})"},
        {media->file("notes.txt"), 3,
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(1): )" +
             media->file("notes.txt") +
             R"(: Invalid data found when processing input","ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        RunResult run = probe(c.file);
        // The whole output is compared, newline included, so a second line would fail here. The
        // prober's complaint belongs in the message and must not reach standard error as well.
        EXPECT_EQ(run.out, c.line + "\n") << run.describe();
        EXPECT_EQ(run.err, "") << run.describe();
        EXPECT_EQ(run.code, c.status) << run.describe();
    }
}

}  // namespace
}  // namespace teska::testing
