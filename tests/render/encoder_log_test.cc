/*
 * Checks how an encoder's stderr is split into progress reports and lines worth keeping, and how
 * the kept lines reach a log file. is_progress_report is tested alone on single lines. EncoderLog
 * is then fed by add, which only gathers, and write, which appends to the file at its path. Last,
 * a worker process runs a scripted encoder with and without TESKA_ENCODER_LOG, to show that the
 * log leaves the events and exit code as they were.
 */
#include "render/encoder_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

// The key alone decides, matched from the line's first character and by case: "frame=" counts with
// no value, while " frame=1" and "Frame=1" do not. An "=" is not enough, or an error about a file
// named "take=1.mov" would be lost from the log. Stream keys need two numbers, so "stream_0_q=1"
// is no report.
TEST(IsProgressReport, KnowsTheKeysOfTheProgressBlock) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"frame=12", true},
        {"fps=24.00", true},
        {"stream_0_0_q=28.0", true},
        {"stream_12_3_q=-1.0", true},
        {"bitrate=N/A", true},
        {"total_size=48", true},
        {"out_time_us=500000", true},
        {"out_time_ms=500000", true},
        {"out_time=00:00:00.500000", true},
        {"dup_frames=0", true},
        {"drop_frames=0", true},
        {"speed=1.5x", true},
        {"progress=end", true},
        {"frame=", true},
        {"Error while decoding stream #0:0: Invalid data found when processing input", false},
        {"[Parsed_concat_12 @ 0x5] Input link in0:v0 parameters (size 1920x1080, SAR 16:15) "
         "do not match",
         false},
        {"take=1.mov: No such file or directory", false},
        {"stream_0_q=1", false},
        {"stream_a_0_q=1", false},
        {"Frame=1", false},
        {" frame=1", false},
        {"frame", false},
        {"", false},
    };
    for (const auto& [line, progress] : cases)
        EXPECT_EQ(is_progress_report(line), progress) << line;
}

TEST(EncoderLog, AppendsTheLastMegabyteOfWholeLines) {
    TempDir dir;
    std::string path = dir.write("task.log", "before\n");
    EncoderLog log(path);
    // 3 MiB of numbered 1 KiB lines, progress reports between them.
    const std::string filler(1019, 'x');
    // Four digits and 1019 fillers make 1023 bytes, and the newline added on writing makes 1024.
    // The padding relies on i staying below 10000, since 4 - n.size() is unsigned and would wrap.
    auto line = [&](int i) {
        std::string n = std::to_string(i);
        return std::string(4 - n.size(), '0') + n + filler;
    };
    for (int i = 0; i < 3072; ++i) {
        log.add(line(i));
        // Reports must not use up the megabyte: if they counted, fewer than 1024 of the numbered
        // lines would survive.
        log.add("frame=" + std::to_string(i));
    }
    log.write();

    std::string expected = "before\n";
    // 1024 lines of 1024 bytes fill 1 MiB exactly, so of the 3072 lines those from 2048 on remain.
    for (int i = 2048; i < 3072; ++i) expected += line(i) + "\n";
    EXPECT_EQ(read_file(path), expected);
    // The 7 bytes are "before\n": what the file already held is kept and does not count towards
    // the limit.
    EXPECT_EQ(expected.size() - 7, EncoderLog::MAX_BYTES);

    // Written once: a second write adds only what came after.
    log.add("later");
    log.write();
    EXPECT_EQ(read_file(path), expected + "later\n");
}

TEST(EncoderLog, WritesOnlyToARegularFileItReachesWithoutALink) {
    TempDir dir;
    std::string target = dir.write("target.log", "");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link.log").c_str()), 0);
    // Nobody reads this FIFO, so a plain blocking open for writing would hang the test.
    ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0644), 0);
    for (const std::string name : {"link.log", "fifo.log", "missing-dir/x.log"}) {
        EncoderLog log(dir.file(name));
        log.add("error line");
        log.write();  // must neither block on the FIFO nor follow the link
    }
    EXPECT_EQ(read_file(target), "");

    EncoderLog fresh(dir.file("new.log"));
    fresh.add("error line");
    fresh.write();
    EXPECT_EQ(read_file(dir.file("new.log")), "error line\n");

    // An encoder that said nothing but progress still leaves the file, empty,
    // so that a host can tell "nothing to say" from "not written".
    EncoderLog quiet(dir.file("quiet.log"));
    quiet.add("frame=1");
    quiet.write();
    EXPECT_TRUE(file_exists(dir.file("quiet.log")));
    EXPECT_EQ(read_file(dir.file("quiet.log")), "");
}

// The worker with a stand-in encoder that reports progress and errors.
class EncoderLogRun : public ::testing::Test {
  protected:
    TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    std::string log = dir.file("task.log");

    RunResult run(const std::string& encoder_body, bool with_log) {
        dir.write("src.mov", "source");
        std::string encoder = dir.write_script("encoder", encoder_body);
        std::string prober = dir.write_script("prober", "echo 2");
        WorkerRun worker;
        worker.input = manifest_text("r", {clip("c", "src.mov", frames(0, 2))},
                                     {{"expected_frames", 2}, {"output", "o.mp4"}});
        worker.cwd = dir.path();
        worker.env = tool_environment(encoder, prober);
        worker.env.push_back(
            {"TESKA_ENCODER_LOG", with_log ? std::optional<std::string>(log) : std::nullopt});
        return teska::testing::run_worker(worker);
    }
};

TEST_F(EncoderLogRun, KeepsEveryLineButTheProgressReportsAndChangesNoEvent) {
    // A line that is not UTF-8 ends the relaying of progress, not the log.
    const std::string body =
        "printf 'frame=1\\nfps=0.0\\n[h264 @ 0x1] error while decoding MB 3 "
        "4\\nprogress=continue\\n"
        "\\377bad byte\\nframe=2\\nclip c: last words' >&2\nexit 1";
    // The run without a log comes first because both share one directory; the other way round the
    // file would already exist when its absence is checked.
    for (bool with_log : {false, true}) {
        RunResult result = run(body, with_log);
        EXPECT_EQ(result.code, 3) << result.describe();
        // Only frame=1 is relayed: frame=2 follows the bad byte, so the error takes the next
        // number, 4.
        EXPECT_EQ(render_lines(result),
                  (Lines{progress_line("r", 3, 1, 2),
                         error_line("r", 4, "RENDER_FAILED", "ffmpeg 退出码 Some(1)")}))
            << with_log;
        EXPECT_EQ(result.err, "");
        // Unset, nothing is written anywhere.
        if (!with_log) {
            EXPECT_FALSE(file_exists(log));
        }
    }
    // The encoder's last line came without a newline and gets one here.
    EXPECT_EQ(read_file(log),
              "[h264 @ 0x1] error while decoding MB 3 4\n\377bad byte\nclip c: last words\n");
}

}  // namespace
}  // namespace teska::render
