// Renders that meet a system limit set on the worker (setrlimit in the
// child): each ends with its one report and leaves no file and no child.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

// Placeholders of one frame each: no probe, and every clip costs the render
// its share of the plans, the graph and the commands.
std::string placeholders(std::size_t count) {
    Array clips;
    clips.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        clips.push_back(placeholder("c" + std::to_string(i), 1));
    return manifest_text("m", std::move(clips), {{"preview", true}, {"output", "out/o.mp4"}});
}

TEST(ResourceLimits, RunningOutOfMemoryEndsWithOneReportAndNothingLeft) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    constexpr unsigned long MIB = 1024 * 1024;
    struct Case {
        std::string name;
        std::size_t clips;
        unsigned long limit_mib;
        teska::testing::EnvChanges env;
        bool read;  // the manifest could be read: the run reports in an event
    };
    const std::vector<Case> cases = {
        // 45 MB of manifest text cannot be held at all.
        {"the manifest", 1000000, 32, {}, false},
        {"the render", 100000, 32, {}, true},
        // Measured: at 40 MiB no part is made yet, at 48 MiB about 7,700 are.
        {"a chunked render, its parts made", 100000, 48, {{"TESKA_CHUNK_CLIPS", "1"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " under RLIMIT_AS of " + std::to_string(c.limit_mib) + " MiB");
        TempDir dir;
        const std::string pids = dir.file("pids");
        // Tools that would hold the render up: it must end without them.
        const std::string tool = dir.write_script("tool", "echo $$ >> '" + pids + "'\nsleep 60");
        WorkerRun run;
        run.input = placeholders(c.clips);
        run.cwd = dir.path();
        run.env = tool_environment(tool, tool);
        run.env.insert(run.env.end(), c.env.begin(), c.env.end());
        run.limits = {{RLIMIT_AS, c.limit_mib * MIB}};
        RunResult result = teska::testing::run_worker(run);

        EXPECT_FALSE(result.signaled) << result.describe();
        EXPECT_EQ(children_left(pids), std::vector<pid_t>{});
        if (!c.read) {
            EXPECT_EQ(result.code, 2) << result.describe();
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "teska-media: 读取清单失败\n");
            EXPECT_FALSE(file_exists(dir.file("out")));
            continue;
        }
        EXPECT_EQ(result.code, 3) << result.describe();
        EXPECT_EQ(render_lines(result),
                  Lines{error_line("m", 3, "RENDER_FAILED", "内存不足，渲染已中止，未发布")})
            << result.describe();
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(list_dir(dir.file("out")), Lines{});
    }
}

// A sound check that cannot even start (no descriptor left for its pipes)
// cannot tell whether the clip has sound: the render ends naming the clip
// and the limit met, on the single run's path and the chunked one alike.
TEST(ResourceLimits, ASoundCheckThatCannotStartEndsTheRenderNamingTheClip) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs descriptors of its own beyond this limit to start";
#endif
    const std::vector<teska::testing::EnvChanges> paths = {{}, {{"TESKA_CHUNK_CLIPS", "1"}}};
    for (const auto& path : paths) {
        SCOPED_TRACE(path.empty() ? "single run" : "chunked");
        TempDir dir;
        dir.write("a.mov", "source");
        const std::string pids = dir.file("pids");
        const std::string tool = dir.write_script("tool", "echo $$ >> '" + pids + "'\necho audio");
        WorkerRun run;
        run.input =
            manifest_text("m",
                          {clip("c0", "a.mov", frames(0, 2)), clip("c1", "a.mov", frames(2, 4)),
                           clip("c2", "a.mov", frames(4, 6))},
                          {{"output", "out/o.mp4"}});
        run.cwd = dir.path();
        run.env = tool_environment(tool, tool);
        run.env.insert(run.env.end(), path.begin(), path.end());
        // The standard streams, the temporary file and the worker's own
        // wake-up pipe fit; the pipes of a child do not.
        run.limits = {{RLIMIT_NOFILE, 9}};
        RunResult result = teska::testing::run_worker(run);

        EXPECT_EQ(result.code, 3) << result.describe();
        EXPECT_EQ(render_lines(result),
                  Lines{clip_error_line("m", 3, "c0", "RENDER_FAILED",
                                        "镜头 c0 的声音检查失败：无法运行 ffprobe：Too many open "
                                        "files (os error 24)，已达到本进程可同时打开的文件数上限（"
                                        "RLIMIT_NOFILE 9），未发布")})
            << result.describe();
        EXPECT_EQ(list_dir(dir.file("out")), Lines{});
        EXPECT_EQ(children_left(pids), std::vector<pid_t>{});
    }
}

}  // namespace
}  // namespace teska::render
