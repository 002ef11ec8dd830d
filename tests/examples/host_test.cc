// The example host, examples/host.py, run as a user would run it, with its standard output
// not a terminal: it must print plain lines (no bar, no escape sequences), end with the
// one-line summary, exit with the worker's status, and pass Ctrl-C / SIGTERM on to the
// worker so that the render is cancelled cleanly. The runs print one line per event
// (--log-interval 0); the pacing of lines and the figures themselves are pinned with a
// fake clock in host_display_test.cc.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "examples/host_support.h"
#include "support/harness.h"

namespace teska::testing {
namespace {

class ExampleHost : public PythonHostTest {
  protected:
    RunResult run_host(const std::string& manifest_path, EnvChanges env = {}) {
        return run_program(*python_, {.args = {HOST, "--worker", worker_path(), "--log-interval",
                                               "0", manifest_path},
                                      .env = std::move(env),
                                      .cwd = dir_.path()});
    }

    TempDir dir_;
};

TEST_F(ExampleHost, RealRenderPrintsPlainProgressAndTheDoneSummary) {
    if (!find_on_path("ffmpeg") || !find_on_path("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed for a real render";
    std::string sample = dir_.file("sample");
    RunResult made = run_program("/bin/sh", {.args = {MAKE_SAMPLE, "--small", sample}});
    ASSERT_EQ(made.code, 0) << made.describe();

    RunResult result = run_host(sample + "/manifest.json");
    ASSERT_FALSE(result.signaled) << result.describe();
    EXPECT_EQ(result.code, 0) << result.describe();
    EXPECT_EQ(result.err, "") << result.describe();
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << "a bar was drawn\n"
                                                          << result.describe();

    std::vector<std::string> lines = without_figures(result.out_lines());
    ASSERT_GE(lines.size(), 4u) << result.describe();
    EXPECT_EQ(lines[0], "accepted: render sample, attempt 1, 36 frames expected");
    EXPECT_EQ(lines[1], "progress validate 36/36 frames (100%)");
    // The encoder decides how often it reports; every report must be a whole plain line
    // (the percentages are pinned with stand-in tools below), and once the finished total
    // is in, the host says that the frames are being checked.
    const std::regex progress_line(R"(progress render \d+/36 frames \(\d+%\), <figures>)");
    const std::string checking = "checking frames: 36 encoded, <figures>";
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], progress_line) || lines[i] == checking)
            << "line " << i << "\n"
            << result.describe();
    }
    EXPECT_EQ(lines[lines.size() - 2], checking) << result.describe();
    EXPECT_EQ(lines.back(),
              "done: " + sample + "/sample.mp4 (36 frames, 36 expected); exit status 0");
    EXPECT_EQ(list_dir(sample),
              (std::vector<std::string>{"clip-a.mp4", "clip-b.mp4", "manifest.json", "sample.mp4",
                                        "sample.srt"}));
}

// The summary of each kind of ending, and the host's status, with stand-in tools where a
// tool is needed at all. @DIR@ is the test's directory.
struct SummaryCase {
    const char* name;
    const char* manifest;
    const char* encoder;  // stand-in encoder script body, or nullptr for none
    const char* prober;   // stand-in prober script body, or nullptr for none
    std::vector<std::string> lines;
    bool signaled;
    int code;
};

TEST_F(ExampleHost, SummarisesEveryEndingAndExitsWithTheWorkersStatus) {
    const std::vector<SummaryCase> cases = {
        {"validated",
         R"({"protocol":1,"render_id":"r1","clips":[{"clip_id":"c1"},{"clip_id":"c2"}]})",
         nullptr,
         nullptr,
         {"accepted: render r1, attempt 1, no total expected", "progress validate 0 frames",
          "validated: 2 clips (no total expected); exit status 0"},
         false,
         0},
        {"bad manifest",
         "{",
         nullptr,
         nullptr,
         {"error BAD_MANIFEST: EOF while parsing an object at line 1 column 1; exit status 2"},
         false,
         2},
        {"missing source",
         R"({"protocol":1,"render_id":"r1","attempt":4,"expected_frames":48,)"
         R"("clips":[{"clip_id":"c1","source":"@DIR@/nowhere.mov"}]})",
         nullptr,
         nullptr,
         {"accepted: render r1, attempt 4, 48 frames expected",
          "error MISSING_SOURCE (clip c1): 镜头 c1 源文件不存在; exit status 3"},
         false,
         3},
        {"done without a frame count",
         R"({"protocol":1,"render_id":"r1","preview":true,"output":"@DIR@/out/x.mp4",)"
         R"("clips":[{"clip_id":"c1","duration_frames":5}]})",
         "for a; do last=$a; done\nprintf 'frame=5\\n' >&2\n: > \"$last\"",
         "echo N/A",
         {"accepted: render r1, attempt 1, no total expected", "progress validate 0 frames",
          "progress render 5 frames, <figures>",
          "done: @DIR@/out/x.mp4 (frames not counted, no total expected); exit status 0"},
         false,
         0},
        {"done with a frame count; progress at or beyond the total is the frame check",
         R"({"protocol":1,"render_id":"r1","preview":true,"expected_frames":3,)"
         R"("output":"@DIR@/out/z.mp4","clips":[{"clip_id":"c1","duration_frames":3}]})",
         "for a; do last=$a; done\nprintf 'frame=1\\nframe=2\\nframe=4\\n' >&2\n: > \"$last\"",
         "echo 3",
         {"accepted: render r1, attempt 1, 3 frames expected",
          "progress validate 3/3 frames (100%)", "progress render 1/3 frames (33%), <figures>",
          "progress render 2/3 frames (66%), <figures>", "checking frames: 4 encoded, <figures>",
          "done: @DIR@/out/z.mp4 (3 frames, 3 expected); exit status 0"},
         false,
         0},
        {"worker killed",
         R"({"protocol":1,"render_id":"r1","preview":true,"expected_frames":5,)"
         R"("output":"@DIR@/out/y.mp4","clips":[{"clip_id":"c1","duration_frames":5}]})",
         "kill -KILL $PPID\nexec sleep 30",
         "echo 5",
         {"accepted: render r1, attempt 1, 5 frames expected",
          "progress validate 5/5 frames (100%)", "no terminal event; worker ended by signal 9"},
         false,
         128 + 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string manifest =
            dir_.write("manifest.json", replace_all(c.manifest, "@DIR@", dir_.path()));
        EnvChanges env = {{"TESKA_FFMPEG_BIN", std::nullopt},
                          {"FFMPEG_BIN", std::nullopt},
                          {"TESKA_FFPROBE_BIN", std::nullopt},
                          {"FFPROBE_BIN", std::nullopt}};
        if (c.encoder) env[0].second = dir_.write_script("encoder", c.encoder);
        if (c.prober) env[2].second = dir_.write_script("prober", c.prober);

        RunResult result = run_host(manifest, env);
        std::vector<std::string> expected;
        for (const auto& line : c.lines)
            expected.push_back(replace_all(line, "@DIR@", dir_.path()));
        EXPECT_EQ(without_figures(result.out_lines()), expected) << result.describe();
        EXPECT_EQ(result.signaled, c.signaled) << result.describe();
        EXPECT_EQ(result.code, c.code) << result.describe();
    }
}

// --chunk STEP goes to the worker as its own two arguments, and the summary says what the
// step did. The stand-in worker answers with the terminal event of each step.
TEST_F(ExampleHost, PassesAFarmStepAndSummarisesIt) {
    std::string worker = dir_.write_script(
        "worker",
        "cat > /dev/null\n"
        "end='\"attempt\":1,\"render_id\":\"r\",\"seq\":1,\"stage\":\"render\",\"type\":\"done\"}'"
        "\n"
        "case \"$1 $2\" in\n"
        "'--chunk 3') echo \"{\\\"chunk\\\":3,\\\"frames\\\":35,\\\"reused\\\":true,$end\" ;;\n"
        "'--chunk drop') echo \"{\\\"parts_removed\\\":6,$end\" ;;\n"
        "*) echo \"unexpected: $*\"; exit 9 ;;\n"
        "esac\n");
    std::string manifest = dir_.write("m.json", "{}");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3", "done: chunk 3 (35 frames, kept from an earlier run); exit status 0"},
        {"drop", "done: 6 parts removed; exit status 0"},
    };
    for (const auto& [step, summary] : cases) {
        RunResult result = run_program(
            *python_,
            {.args = {HOST, "--worker", worker, "--chunk", step, manifest}, .cwd = dir_.path()});
        EXPECT_EQ(result.code, 0) << result.describe();
        EXPECT_EQ(result.out_lines(), std::vector<std::string>{summary}) << result.describe();
    }
}

// Ctrl-C at the host (SIGINT) and SIGTERM are passed on to the worker, which cancels the
// render: the encoder is stopped, nothing is published, and no temporary file is left.
TEST_F(ExampleHost, ForwardsCancelSignalsToTheWorker) {
    // Reports one frame, then waits to be stopped.
    std::string encoder = dir_.write_script("encoder", "printf 'frame=1\\n' >&2\nexec sleep 60");
    std::string manifest =
        dir_.write("manifest.json", R"({"protocol":1,"render_id":"r1","preview":true,"output":")" +
                                        dir_.path() +
                                        R"(/out/x.mp4","clips":[{"clip_id":"c1",)"
                                        R"("duration_frames":5}]})");
    // Starts the host in the background, waits for its first render progress line, then
    // signals the host alone, the way a terminal or a supervisor would.
    std::string driver = dir_.write_script(
        "driver",
        // Emptied here, not by the background redirection, which may happen only after
        // the loop below has read the previous case's lines.
        ": > \"$5/host.out\"\n"
        "\"$1\" \"$2\" --worker \"$3\" \"$4\" > \"$5/host.out\" 2> \"$5/host.err\" &\n"
        "pid=$!\n"
        "n=0\n"
        "until grep -q '^progress render' \"$5/host.out\"; do\n"
        "    n=$((n + 1))\n"
        "    if [ $n -gt 1200 ] || ! kill -0 $pid 2>/dev/null; then\n"
        "        kill -KILL $pid 2>/dev/null; echo 'no render progress seen'; exit 99\n"
        "    fi\n"
        "    sleep 0.05\n"
        "done\n"
        "kill -$6 $pid\n"
        "wait $pid\n"
        "echo \"host status $?\"\n");

    const std::vector<std::pair<std::string, int>> signals = {{"INT", 2}, {"TERM", 15}};
    for (const auto& [name, number] : signals) {
        SCOPED_TRACE(name);
        WorkerRun run;
        run.args = {driver, *python_, HOST, worker_path(), manifest, dir_.path(), name};
        run.input = "";
        run.env = {{"TESKA_FFMPEG_BIN", encoder}, {"FFMPEG_BIN", std::nullopt}};
        run.cwd = dir_.path();
        RunResult driven = run_program("/bin/sh", run);
        std::string host_out = read_file(dir_.file("host.out"));
        EXPECT_EQ(driven.out, "host status 3\n") << driven.describe() << "host stdout:\n"
                                                 << host_out << "host stderr:\n"
                                                 << read_file(dir_.file("host.err"));
        EXPECT_EQ(without_figures(split_lines(host_out)),
                  (std::vector<std::string>{
                      "accepted: render r1, attempt 1, no total expected",
                      "progress validate 0 frames", "progress render 1 frames, <figures>",
                      "error RENDER_FAILED: 收到信号 " + std::to_string(number) +
                          "，渲染已中止，未发布; exit status 3"}));
        EXPECT_EQ(list_dir(dir_.file("out")), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace teska::testing
