// Clips and timelines of no frames with the real encoder and prober: every
// one of them ends (the run's timeout kills a runaway and fails the row), a
// clip of no frames adds no frame and no sound, and a timeline of none ends
// as a file without video does.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/media_measure.h"
#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

class ZeroFrameClips : public RealToolsTest<ZeroFrameClips> {
  public:
    // 2 s at 24 fps with a tone, and 2 s without any sound.
    static std::string make_media(const TempDir& into) {
        if (std::string failed = make_picture_and_tone(into.file("tone.mp4"), "160x90", 2);
            !failed.empty()) {
            return failed;
        }
        RunResult silent =
            run_tool(REAL_FFMPEG,
                     {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=24:duration=2",
                      "-c:v", "libx264", "-preset", "ultrafast", into.file("silent.mp4")});
        return silent.code == 0 ? "" : silent.describe();
    }
};

struct Shape {
    std::string name;
    Array clips;
    std::vector<json::Member> members;  // besides "output"
    teska::testing::EnvChanges env;
    // The last line's members after "attempt" and before "render_id".
    std::string terminal;
    std::uint64_t frames = 0;  // of the published file; 0: nothing published
};

TEST_F(ZeroFrameClips, EveryShapeEndsAndAddsNothing) {
    const std::string tone = media->file("tone.mp4");
    const std::string silent = media->file("silent.mp4");
    const std::string no_frame =
        R"("code":"QC_FRAME_MISMATCH","frames":0,"message":"质检未读到任何视频帧，未发布",)";
    const std::string none_of_10 =
        R"("code":"QC_FRAME_MISMATCH","frames":0,"message":"质检帧数 0 与期望 10 不符，未发布",)";
    const auto done = [](std::uint64_t n) {
        return R"("frames":)" + std::to_string(n) + R"(,"frames_total":null,"output":"out/o.mp4",)";
    };
    const std::vector<Shape> shapes = {
        {"an empty window on a silent source", {clip("a", silent)}, {}, {}, no_frame},
        {"a window [5,5] on a silent source", {clip("a", silent, frames(5, 5))}, {}, {}, no_frame},
        {"an empty window on a sounding source", {clip("a", tone)}, {}, {}, no_frame},
        {"a placeholder without a duration",
         {clip("gap", std::nullopt)},
         {{"preview", true}},
         {},
         no_frame},
        {"a timeline of nothing but empty clips, with a total",
         {clip("a", tone, frames(3, 3)), placeholder("gap", 0), clip("b", silent)},
         {{"preview", true}, {"expected_frames", 10}},
         {},
         none_of_10},
        {"a good clip, then an empty window on a silent source",
         {clip("a", tone, frames(0, 12)), clip("b", silent)},
         {},
         {},
         done(12),
         12},
        {"a 0-frame placeholder between two clips",
         {clip("a", tone, frames(0, 12)), placeholder("gap", 0), clip("b", tone, frames(12, 24))},
         {{"preview", true}},
         {},
         done(24),
         24},
        {"the same, one chunk a clip",
         {clip("a", tone, frames(0, 12)), placeholder("gap", 0), clip("b", tone, frames(12, 24))},
         {{"preview", true}},
         {{"TESKA_CHUNK_CLIPS", "1"}},
         done(24),
         24},
        // No finite duration: every clip's sound is 0 s long at that rate.
        {"frames at a rate of 24/0",
         {clip("a", silent, frames(0, 10))},
         {{"profile", profile(160, 90, 24, 0)}},
         {},
         no_frame},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        TempDir dir;
        const std::string pids = dir.file("pids");
        std::vector<json::Member> members = shape.members;
        members.emplace_back("output", "out/o.mp4");
        WorkerRun run;
        run.input = manifest_text("z", shape.clips, members);
        run.cwd = dir.path();
        run.env = tool_environment(pid_recording_tool(dir, "ffmpeg", pids, REAL_FFMPEG),
                                   pid_recording_tool(dir, "ffprobe", pids, REAL_FFPROBE));
        run.env.insert(run.env.end(), shape.env.begin(), shape.env.end());
        run.timeout = std::chrono::seconds(60);
        RunResult result = teska::testing::run_worker(run);

        EXPECT_EQ(children_left(pids), std::vector<pid_t>{});
        Lines lines = render_lines(result);
        if (lines.empty()) {
            ADD_FAILURE() << "no render event\n" << result.describe();
            continue;
        }
        const std::string& last = lines.back();
        EXPECT_EQ(last,
                  R"({"attempt":1,)" + shape.terminal + R"("render_id":"z","seq":)" +
                      std::to_string(lines.size() + 2) + R"(,)" +
                      (shape.frames ? R"("stage":"render","type":"done"})" : R"("type":"error"})"))
            << result.describe();
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(R"("type":"progress")"), std::string::npos) << lines[i];
        }
        EXPECT_EQ(result.code, shape.frames ? 0 : 3) << result.describe();
        if (shape.frames == 0) {
            EXPECT_EQ(list_dir(dir.file("out")), Lines{});
            continue;
        }
        const std::string output = dir.file("out/o.mp4");
        EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"});
        EXPECT_EQ(stream_values(output, "v:0", "stream=nb_frames"), std::to_string(shape.frames));
        // The sound is as long as the picture (to one 1024-sample AAC frame)
        // and is the first clip's tone from the start.
        double video = stream_duration(output, "v:0");
        double audio = stream_duration(output, "a:0");
        EXPECT_NEAR(audio, video, 1024.0 / 48000) << "video " << video << " s, audio " << audio;
        EXPECT_GT(sound(output, 2).peak(0, 4800, 19200), 0.05f);
    }
}

}  // namespace
}  // namespace teska::render
