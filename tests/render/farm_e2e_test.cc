// A chunked render split into farm steps (--chunk plan, a chunk number, join, drop) with
// the real encoder and prober on tiny generated media: the chunks rendered by separate
// processes in any order and joined give the one-process chunked render's file; kept
// parts are reused, and a part that is not the one its record vouches for is refused.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "render/media_measure.h"
#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

constexpr int SOURCES = 3;
const std::string PARTS = "out.mp4.parts-ep";

std::string source_name(int i) { return "s" + std::to_string(i) + ".mp4"; }

std::string decoded_sound(const std::string& path) {
    return run_tool(REAL_FFMPEG, {"-v", "error", "-i", path, "-map", "0:a", "-f", "f32le", "-"})
        .out;
}

class FarmSteps : public RealToolsTest<FarmSteps> {
  public:
    // Distinct 1 s sources: moving pictures, tones of different pitch; one silent.
    static std::string make_media(const TempDir& into) {
        for (int i = 0; i < SOURCES; ++i) {
            std::vector<std::string> args = {
                "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x90:r=24:d=1"};
            if (i != 1) {
                args.insert(args.end(),
                            {"-f", "lavfi", "-i",
                             "sine=f=" + std::to_string(330 + 220 * i) + ":r=48000:d=1"});
            }
            args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                     "yuv420p", "-c:a", "aac", into.file(source_name(i))});
            RunResult made = run_tool(REAL_FFMPEG, args);
            if (made.code != 0) return made.describe();
        }
        return "";
    }

  protected:
    TempDir dir;
    static constexpr std::uint64_t TOTAL = 7 * 13;

    // 7 clips of 13 frames: 4 chunks of 2 clips (the last of one).
    std::string manifest(const std::string& id, const std::string& output,
                         const std::string& broken = "") const {
        Array clips;
        for (int i = 0; i < 7; ++i) {
            std::string source = media->file(source_name(i % SOURCES));
            if (i == 4 && !broken.empty()) source = broken;
            clips.push_back(clip("c" + std::to_string(i), source, frames(i % 5, i % 5 + 13)));
        }
        return manifest_text(
            id, clips,
            {{"profile", profile(160, 90, 24, 1)}, {"expected_frames", TOTAL}, {"output", output}});
    }

    RunResult step(const std::string& which, const std::string& manifest_text) {
        WorkerRun run;
        if (!which.empty()) run.args = {"--chunk", which};
        run.input = manifest_text;
        run.cwd = dir.path();
        run.env = tool_environment(REAL_FFMPEG, REAL_FFPROBE);
        run.env.push_back({"TESKA_CHUNK_CLIPS", "2"});
        return teska::testing::run_worker(run);
    }

    std::string chunk_done(std::uint64_t chunk, std::uint64_t frames, bool reused,
                           std::uint64_t seq) const {
        return R"({"attempt":1,"chunk":)" + std::to_string(chunk) + R"(,"frames":)" +
               std::to_string(frames) + R"(,"frames_total":)" + std::to_string(frames) +
               R"(,"render_id":"ep","reused":)" + (reused ? "true" : "false") + R"(,"seq":)" +
               std::to_string(seq) + R"(,"stage":"render","type":"done"})";
    }

    void render_chunks(const std::vector<std::string>& order) {
        for (const std::string& k : order) {
            RunResult chunk = step(k, manifest("ep", "out.mp4"));
            ASSERT_EQ(chunk.code, 0) << chunk.describe();
        }
    }
};

TEST_F(FarmSteps, ChunksInAnyOrderJoinIntoTheOneProcessChunkedFile) {
    RunResult plan = step("plan", manifest("ep", "out.mp4"));
    ASSERT_EQ(plan.code, 0) << plan.describe();
    EXPECT_EQ(
        plan.out_lines().back(),
        R"({"attempt":1,"chunk_clips":2,"chunks":4,"clips":7,"cpus_per_chunk":3,"frames_total":91,"render_id":"ep","seq":3,"stage":"validate","type":"validated"})");
    ASSERT_NO_FATAL_FAILURE(render_chunks({"3", "1", "0", "2"}));
    EXPECT_EQ(list_dir(dir.file(PARTS)),
              (Lines{"chunk0.mp4", "chunk0.passed", "chunk0.wav", "chunk1.mp4", "chunk1.passed",
                     "chunk1.wav", "chunk2.mp4", "chunk2.passed", "chunk2.wav", "chunk3.mp4",
                     "chunk3.passed", "chunk3.wav"}));
    struct stat parts;
    ASSERT_EQ(::stat(dir.file(PARTS).c_str(), &parts), 0);
    EXPECT_EQ(parts.st_mode & 0777, 0700u) << "the parts directory is not private";

    RunResult join = step("join", manifest("ep", "out.mp4"));
    ASSERT_EQ(join.code, 0) << join.describe();
    EXPECT_EQ(join.out_lines().back(), done_line("ep", 3, "out.mp4", TOTAL, TOTAL));
    RunResult one = step("", manifest("one", "one.mp4"));
    ASSERT_EQ(one.code, 0) << one.describe();
    EXPECT_EQ(list_dir(dir.path()), (Lines{"one.mp4", "out.mp4"})) << "parts were left";

    Lines times = frame_times(dir.file("out.mp4"));
    EXPECT_EQ(times.size(), TOTAL);
    EXPECT_EQ(times, frame_times(dir.file("one.mp4")));
    std::string sound = decoded_sound(dir.file("out.mp4"));
    EXPECT_GT(sound.size(), TOTAL * 2000 * 4 * 2 / 24 - 1);
    EXPECT_TRUE(sound == decoded_sound(dir.file("one.mp4"))) << "the sound differs";
}

// A re-run chunk whose parts passed keeps them; a part changed after its check (a new
// modification time is enough) is not joined, and the join gives the render up.
TEST_F(FarmSteps, KeptPartsAreReusedAndAChangedOneIsRefused) {
    ASSERT_NO_FATAL_FAILURE(render_chunks({"0", "1", "2", "3"}));
    struct stat before;
    ASSERT_EQ(::stat(dir.file(PARTS + "/chunk1.mp4").c_str(), &before), 0);
    RunResult again = step("1", manifest("ep", "out.mp4"));
    ASSERT_EQ(again.code, 0) << again.describe();
    EXPECT_EQ(again.out_lines().back(), chunk_done(1, 26, true, 3));
    struct stat after;
    ASSERT_EQ(::stat(dir.file(PARTS + "/chunk1.mp4").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    ASSERT_EQ(::utime(dir.file(PARTS + "/chunk2.wav").c_str(), nullptr), 0);
    RunResult join = step("join", manifest("ep", "out.mp4"));
    EXPECT_EQ(join.code, 3) << join.describe();
    EXPECT_EQ(join.out_lines().back(),
              error_line("ep", 3, "RENDER_FAILED", "第 2 段的文件与其检查记录不符，未发布"));
    EXPECT_EQ(list_dir(dir.path()), Lines{}) << "parts or an output were left";
}

// What the join says of a chunk that is not there, and of one that failed.
TEST_F(FarmSteps, TheJoinNamesTheChunkItCannotHave) {
    std::string broken = dir.write("broken.mp4", "not media");
    struct Case {
        const char* name;
        std::string manifest;
        std::vector<std::string> chunks;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing",
         manifest("ep", "out.mp4"),
         {"0", "2", "3"},
         "第 1 段没有通过检查的记录，未发布"},
        {"failed",
         manifest("ep", "out.mp4", broken),
         {"0", "1", "2", "3"},
         "第 2 段失败（RENDER_FAILED：ffmpeg 退出码 Some(1)），未发布"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& k : c.chunks) (void)step(k, c.manifest);
        RunResult join = step("join", c.manifest);
        EXPECT_EQ(join.code, 3) << join.describe();
        EXPECT_EQ(join.out_lines().back(), error_line("ep", 3, "RENDER_FAILED", c.message));
        EXPECT_EQ(list_dir(dir.path()), Lines{"broken.mp4"}) << "parts or an output were left";
    }
}

// Only a directory of this user's that nobody else may enter holds parts: anything else at
// its name is left as it is, and nothing is written into it.
TEST_F(FarmSteps, APartsDirectoryThatIsNotPrivateIsRefused) {
    std::string message = "分段目录 " + dir.file(PARTS) + " 不是本用户建立的私有目录，未使用";
    ASSERT_EQ(::mkdir(dir.file("elsewhere").c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"open to others", [&] { ASSERT_EQ(::mkdir(dir.file(PARTS).c_str(), 0755), 0); }},
        {"a link", [&] { ASSERT_EQ(::symlink("elsewhere", dir.file(PARTS).c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        for (const char* which : {"0", "join", "drop"}) {
            RunResult run = step(which, manifest("ep", dir.file("out.mp4")));
            EXPECT_EQ(run.code, 3) << run.describe();
            EXPECT_EQ(run.out_lines().back(), error_line("ep", 3, "PUBLISH_FAILED", message));
        }
        EXPECT_EQ(list_dir(dir.file("elsewhere")), Lines{});
        EXPECT_EQ(::remove(dir.file(PARTS).c_str()), 0);
    }
}

}  // namespace
}  // namespace teska::render
