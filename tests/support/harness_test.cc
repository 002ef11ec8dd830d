/*
 * Checks the harness on small shell scripts instead of the worker. One run ends by itself and its
 * whole description is compared; the other hangs, to show that the time limit kills it, fails the
 * test and still returns a usable result.
 */
#include "support/harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace teska::testing {
namespace {

TEST(Harness, DescribesTheEnvironmentChangesAndTheInputItFed) {
    TempDir dir;
    // The script echoes its input, writes to stderr and exits with 3, so each part of the
    // description has content.
    const std::string tool = dir.write_script("tool", "cat; echo oops >&2; exit 3");
    WorkerRun run;
    run.args = {"a b"};
    run.input = "line one\nline two";
    run.env = {{"TESKA_FFMPEG_BIN", "/x/ff mpeg"}, {"FFMPEG_BIN", std::nullopt}};
    run.cwd = dir.path();
    const RunResult result = run_program(tool, run);
    // The input has no final line feed, while "oops" is followed by one, which printable turns
    // into the last, indented empty line.
    EXPECT_EQ(result.describe(), "command: '" + tool +
                                     "' 'a b'\n"
                                     "cwd: " +
                                     dir.path() +
                                     "\n"
                                     "environment:\n"
                                     "    TESKA_FFMPEG_BIN='/x/ff mpeg'\n"
                                     "    FFMPEG_BIN (removed)\n"
                                     "stdin (17 bytes):\n"
                                     "    line one\n"
                                     "    line two\n"
                                     "status: exit 3\n"
                                     "stdout:\n"
                                     "    line one\n"
                                     "    line two\n"
                                     "stderr:\n"
                                     "    oops\n"
                                     "    \n");
}

// A run that hangs, here one that never reads a large input, is killed at its
// time limit and fails the test it belongs to, with the run described.
TEST(Harness, ARunThatDoesNotEndInTimeFailsItsTest) {
    TempDir dir;
    WorkerRun run;
    // One MiB is more than a pipe holds by default, so the feeder is still waiting when time runs
    // out.
    run.input = std::string(1 << 20, 'x');
    run.timeout = std::chrono::seconds(1);
    // With exec, sleep replaces the shell, so the kill reaches it directly and no process is left
    // behind.
    const std::string tool = dir.write_script("tool", "exec sleep 60");
    RunResult result;
    // Catches the failure that run_program adds, so this test passes only if it was reported.
    EXPECT_NONFATAL_FAILURE(result = run_program(tool, run), "the run did not end within 1 s");
    EXPECT_TRUE(result.timed_out);
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.code, SIGKILL);
    EXPECT_NE(result.describe().find("status: still running after the time allowed, killed; "
                                     "signal 9\n"),
              std::string::npos)
        << result.describe();
}

}  // namespace
}  // namespace teska::testing
