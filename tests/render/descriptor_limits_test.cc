// The chunked path under a limit on open descriptors set on the worker
// (setrlimit in the child): what it holds does not grow with the timeline,
// and a limit met anyway is named in the one report, with nothing left.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

// A chunk's encoder writes a count of 1 as its picture, the run of its
// sound some sound; the soundtrack's keeps what it is fed; the join writes
// the timeline's count; the prober finds sound in every source and prints
// the file it is asked to count.
class DescriptorLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write("src.mov", "source");
        encoder = dir.write_script(
            "encoder",
            "echo $$ >> '" + pids +
                "'\nprev=; for a; do [ \"$prev\" = -y ] && video=$a; prev=$a; last=$a; done\n"
                "case \" $* \" in *' concat '*) printf \"$FRAMES\" > \"$last\";;\n"
                "*' pipe:0 '*) cat > \"$last\";;\n"
                "*'.f32 '*) printf pcm > \"$video\";;\n"
                "*) printf 1 > \"$video\";; esac\n");
        prober = dir.write_script("prober", "echo $$ >> '" + pids +
                                                "'\nfor a; do last=$a; done\n"
                                                "case \" $* \" in *' -count_frames '*) cat "
                                                "\"$last\";; *) echo audio;; esac\n");
    }

    RunResult render(std::uint64_t clips, unsigned long open_files) {
        Array timeline;
        for (std::uint64_t i = 0; i < clips; ++i) {
            timeline.push_back(clip("c" + std::to_string(i), "src.mov", frames(0, 1)));
        }
        WorkerRun run;
        run.input = manifest_text("r", std::move(timeline),
                                  {{"expected_frames", clips}, {"output", "out/o.mp4"}});
        run.cwd = dir.path();
        run.env = tool_environment(encoder, prober);
        run.env.insert(run.env.end(),
                       {{"TESKA_CHUNK_CLIPS", "1"}, {"FRAMES", std::to_string(clips)}});
        run.limits = {{RLIMIT_NOFILE, open_files}};
        return teska::testing::run_worker(run);
    }

    TempDir dir;
    std::string pids = dir.file("pids");
    std::string encoder;
    std::string prober;
};

TEST_F(DescriptorLimits, OneClipChunksRenderWhateverTheirNumber) {
    for (std::uint64_t clips : {3u, 300u}) {
        RunResult result = render(clips, 128);
        ASSERT_EQ(result.code, 0) << clips << " clips\n" << result.describe();
        EXPECT_EQ(result.out_lines().back(),
                  done_line("r", result.out_lines().size(), "out/o.mp4", clips, clips));
        EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"});
    }
}

TEST_F(DescriptorLimits, ALimitMetAnywayIsNamedAndLeavesNothing) {
    // Too few for the tools of even one chunk at a time, at different steps.
    for (unsigned long open_files : {12ul, 16ul, 20ul}) {
        SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(open_files));
        RunResult result = render(3, open_files);
        EXPECT_EQ(result.code, 3) << result.describe();
        const std::string line = result.out_lines().back();
        // Whichever tool met it first (a sound check names its clip too).
        EXPECT_NE(line.find(R"("code":"RENDER_FAILED","message":")"), std::string::npos) << line;
        EXPECT_NE(
            line.find(R"(Too many open files (os error 24)，已达到本进程可同时打开的文件数上限)"
                      R"(（RLIMIT_NOFILE )" +
                      std::to_string(open_files) + "）"),
            std::string::npos)
            << line;
        EXPECT_NE(line.find(R"("type":"error")"), std::string::npos) << line;
        EXPECT_EQ(list_dir(dir.file("out")), Lines{});
        EXPECT_EQ(children_left(pids), std::vector<pid_t>{});
    }
}

}  // namespace
}  // namespace teska::render
