// The command line as a host sees it: the built binary, its streams and status.

#include <gtest/gtest.h>

#include "support/harness.h"

namespace teska::testing {
namespace {

constexpr const char* VERSION_LINE = "{\"name\":\"teska-media\",\"protocol\":1,\"version\":\"0.1.0\"}\n";

TEST(CommandLineTest, VersionRecordWithOrWithoutFurtherArguments) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--version", "x"}, {"--version", "--probe", "a.mp4"}}) {
        RunResult r = run_worker({.args = args});
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_EQ(r.out, VERSION_LINE) << r.describe();
        EXPECT_EQ(r.err, "") << r.describe();
    }
}

TEST(CommandLineTest, ProbeWithoutAFileIsAUsageError) {
    RunResult r = run_worker({.args = {"--probe"}});
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.code, 2) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_EQ(r.err, "用法: teska-media --probe <文件>\n") << r.describe();
}

TEST(CommandLineTest, UnrecognisedFirstArgumentsAreShownVerbatim) {
    const std::vector<std::string> words = {
        "--VERSION", "-version", "--probe=a.mp4", "--help", "-h", "", "x", "--versio",
        "--version ", "镜头", "a b\tc",
    };
    for (const auto& word : words) {
        RunResult r = run_worker({.args = {word, "--version"}});
        EXPECT_EQ(r.code, 2) << r.describe();
        EXPECT_EQ(r.out, "") << r.describe();
        EXPECT_EQ(r.err, "未知参数: " + word + "（支持 --version / --probe <文件> / stdin 清单）\n")
            << r.describe();
    }
}

TEST(CommandLineTest, OnlyTheFirstArgumentSelectsTheMode) {
    TempDir dir;
    std::string log = dir.file("args.log");
    std::string prober = dir.write_script("ffprobe", record_args_script(log, "exit 1"));
    RunResult r = run_worker({.args = {"--probe", "--version", "extra"},
                              .env = {{"TESKA_FFPROBE_BIN", prober}}});
    EXPECT_EQ(r.code, 3) << r.describe();
    std::vector<std::string> args = recorded_args(log);
    ASSERT_FALSE(args.empty()) << r.describe();
    // A file argument that looks like an option reaches the prober as a path.
    EXPECT_EQ(args.back(), "./--version");
}

TEST(CommandLineTest, NoArgumentRunsManifestMode) {
    RunResult r = run_worker({.input = "{\"protocol\":1,\"render_id\":\"r\",\"clips\":[{\"clip_id\":\"c\"}]}"});
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(r.out_lines().size(), 3u) << r.describe();
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace teska::testing
