// Faults around a render: cancel signals at each stage, a worker killed
// outright, a host that stops reading, outputs that cannot be written and a
// source that disappears. Each test looks at what is left on disk and at the
// processes, not only at the status.
//
// Encodes that must be interrupted run the real encoder at the input's own
// pace ("-re" added by a wrapper), so there is a wide window in which the
// encoder is busy; the tests wait for an event or a marker before acting.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

constexpr auto PATIENCE = std::chrono::seconds(60);

class RenderFaults : public RealToolsTest<RenderFaults> {
  public:
    // 10 s of picture and tone: at its own pace the encode takes 10 s.
    static std::string make_media(const TempDir& into) {
        return make_picture_and_tone(into.file("long.mp4"), "320x240", 10);
    }

  protected:
    void SetUp() override {
        RealToolsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        source = dir.write("long.mp4", read_file(media->file("long.mp4")));
        // The real encoder, at the input's pace; its pid is the wrapper's.
        slow_encoder =
            dir.write_script("slow-ffmpeg", AT_INPUT_PACE + "echo $$ > '" + encoder_pid_file +
                                                "'\nexec " + REAL_FFMPEG + " \"$@\"");
    }

    // A whole clip of the long source to out/o.mp4, 250 frames expected.
    std::string long_manifest() const {
        return manifest_text(
            "r", {clip("a", source, frames(0, 250))},
            {{"profile", profile(320, 240, 25, 1)}, {"expected_frames", 250}, {"output", output}});
    }

    RunResult run(const std::string& manifest, const std::string& encoder,
                  const std::string& prober) {
        return run_render(manifest, dir.path(), encoder, prober);
    }

    std::unique_ptr<BackgroundWorker> start(const std::string& manifest, int stdout_fd,
                                            const std::string& encoder, const std::string& prober) {
        std::string path = dir.write("manifest.json", manifest);
        return std::make_unique<BackgroundWorker>(path, stdout_fd, dir.path(), encoder, prober);
    }

    // Every line carries its position as "seq"; the last is the given error.
    static void expect_ends_with_error(const Lines& lines, const std::string& code,
                                       const std::string& message) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), error_line("r", lines.size(), code, message));
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_NE(lines[i].find("\"seq\":" + std::to_string(i + 1) + ","), std::string::npos)
                << lines[i];
            EXPECT_EQ(lines[i].find("\"type\":\"error\""), std::string::npos) << lines[i];
        }
    }

    TempDir dir;
    std::string source;
    std::string output = dir.file("out/o.mp4");
    std::string encoder_pid_file = dir.file("encoder.pid");
    std::string slow_encoder;
};

TEST_F(RenderFaults, EncoderKilledMidRender) {
    // Kills the real encoder once it has started writing its file.
    std::string killer = dir.write_script(
        "killed-ffmpeg",
        "for a; do last=$a; done\nme=$$\n"
        "( i=0; while [ ! -s \"$last\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; "
        "kill -KILL $me ) >/dev/null 2>&1 &\n" +
            AT_INPUT_PACE + "exec " + REAL_FFMPEG + " \"$@\"");
    RunResult result = run(long_manifest(), killer, REAL_FFPROBE);

    EXPECT_EQ(result.code, 3) << result.describe();
    EXPECT_FALSE(result.signaled);
    expect_ends_with_error(result.out_lines(), "RENDER_FAILED", "ffmpeg 退出码 None");
    EXPECT_EQ(list_dir(dir.file("out")), Lines{});
}

TEST_F(RenderFaults, CancelSignalsMidEncodeLeaveThePreviousOutput) {
    const std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP};
    for (int sig : signals) {
        dir.write("out/o.mp4", "OLD");
        std::remove(encoder_pid_file.c_str());
        std::string events = dir.file("events.txt");
        int events_fd = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        auto worker = start(long_manifest(), events_fd, slow_encoder, REAL_FFPROBE);
        close(events_fd);

        ASSERT_TRUE(wait_until([&] { return has_render_progress(read_file(events)); }, PATIENCE))
            << read_file(events);
        pid_t encoder = read_pid(encoder_pid_file);
        ASSERT_GT(encoder, 0);
        kill(worker->pid(), sig);
        Exit exit = worker->wait();

        EXPECT_FALSE(exit.signaled) << sig;
        EXPECT_EQ(exit.code, 3) << sig;
        expect_ends_with_error(split_lines(read_file(events)), "RENDER_FAILED",
                               "收到信号 " + std::to_string(sig) + "，渲染已中止，未发布");
        EXPECT_TRUE(process_gone(encoder)) << sig;
        EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"}) << sig;
        EXPECT_EQ(read_file(output), "OLD") << sig;
    }
}

TEST_F(RenderFaults, CancelDuringAProbePublishesNothing) {
    struct Case {
        std::string name;
        std::string pattern;  // the prober run that never ends on its own
        bool encoder_ran;
    };
    const std::vector<Case> cases = {
        {"source probe", "*' -of json '*", false},
        {"frame count", "*' -count_frames '*", true},
    };
    for (const auto& c : cases) {
        dir.write("out/o.mp4", "OLD");
        std::string probe_pid_file = dir.file("probe.pid");
        for (const auto& f : {probe_pid_file, encoder_pid_file}) std::remove(f.c_str());
        std::string prober = dir.write_script(
            "prober", "case \" $* \" in " + c.pattern + ") echo $$ > '" + probe_pid_file +
                          "'; exec sleep 60;; esac\nexec " + REAL_FFPROBE + " \"$@\"");
        // The real encoder, noting its pid, at full speed.
        std::string encoder = dir.write_script(
            "ffmpeg", "echo $$ > '" + encoder_pid_file + "'\nexec " + REAL_FFMPEG + " \"$@\"");
        std::string events = dir.file("events.txt");
        int events_fd = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string manifest = manifest_text(
            "r", {clip("a", source, frames(0, 10))},
            {{"profile", profile(160, 120, 25, 1)}, {"expected_frames", 10}, {"output", output}});
        auto worker = start(manifest, events_fd, encoder, prober);
        close(events_fd);

        ASSERT_TRUE(wait_until([&] { return read_pid(probe_pid_file) > 0; }, PATIENCE)) << c.name;
        pid_t probe = read_pid(probe_pid_file);
        kill(worker->pid(), SIGTERM);
        Exit exit = worker->wait();

        EXPECT_FALSE(exit.signaled) << c.name;
        EXPECT_EQ(exit.code, 3) << c.name;
        expect_ends_with_error(split_lines(read_file(events)), "RENDER_FAILED",
                               "收到信号 15，渲染已中止，未发布");
        EXPECT_TRUE(process_gone(probe)) << c.name;
        EXPECT_EQ(file_exists(encoder_pid_file), c.encoder_ran) << c.name;
        EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"}) << c.name;
        EXPECT_EQ(read_file(output), "OLD") << c.name;
    }
}

TEST_F(RenderFaults, AWorkerKilledOutrightTakesItsEncoderWithIt) {
    dir.write("out/o.mp4", "OLD");
    std::string events = dir.file("events.txt");
    int events_fd = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto worker = start(long_manifest(), events_fd, slow_encoder, REAL_FFPROBE);
    close(events_fd);

    ASSERT_TRUE(wait_until([&] { return has_render_progress(read_file(events)); }, PATIENCE));
    pid_t encoder = read_pid(encoder_pid_file);
    ASSERT_GT(encoder, 0);
    kill(worker->pid(), SIGKILL);
    Exit exit = worker->wait();
    EXPECT_TRUE(exit.signaled);

    // Well short of the seconds the encode still has to run, so that an
    // encoder left alone cannot pass by ending on its own.
    EXPECT_TRUE(wait_until([&] { return process_gone(encoder); }, std::chrono::seconds(5)))
        << "the encoder " << encoder << " outlived its worker";
    // Nobody was left to publish or tidy up: the old file stands.
    EXPECT_EQ(read_file(output), "OLD");
}

TEST_F(RenderFaults, AHostThatStopsReadingEndsTheRender) {
    // The real encoder runs under a shell that notes a SIGTERM from the
    // worker and passes it on, so the test can tell a render that was
    // stopped from one that merely ran to its end.
    std::string terminated = dir.file("terminated");
    std::string ffmpeg_pid_file = dir.file("ffmpeg.pid");
    std::string encoder =
        dir.write_script("noting-ffmpeg", "trap 'echo yes > \"" + terminated +
                                              "\"; kill -TERM $child; wait $child; exit 143' TERM\n"
                                              "echo $$ > '" +
                                              encoder_pid_file + "'\n" + AT_INPUT_PACE +
                                              REAL_FFMPEG + " \"$@\" &\nchild=$!\necho $child > '" +
                                              ffmpeg_pid_file + "'\nwait $child");
    struct Case {
        std::string name;
        std::string close_after;  // the line whose arrival makes the host close
        bool encoder_started;     // known to have started by then
    };
    const std::vector<Case> cases = {
        {"after accepted", R"("type":"accepted")", false},
        {"mid-encode", R"("stage":"render","type":"progress")", true},
    };
    for (const auto& c : cases) {
        for (const auto& f : {encoder_pid_file, ffmpeg_pid_file, terminated, output}) {
            std::remove(f.c_str());
        }
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        auto worker = start(long_manifest(), fds[1], encoder, REAL_FFPROBE);
        close(fds[1]);

        std::string seen;
        char buffer[4096];
        while (seen.find(c.close_after) == std::string::npos) {
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        ASSERT_NE(seen.find(c.close_after), std::string::npos) << c.name << "\n" << seen;
        close(fds[0]);
        Exit exit = worker->wait();

        EXPECT_FALSE(exit.signaled) << c.name << ": ended by signal " << exit.code;
        EXPECT_EQ(exit.code, 3) << c.name;
        // The render may or may not have begun when the host left; if it did,
        // its encoder was stopped and nothing was published or left behind.
        if (c.encoder_started) {
            EXPECT_TRUE(file_exists(ffmpeg_pid_file)) << c.name;
        }
        if (file_exists(ffmpeg_pid_file)) {
            EXPECT_EQ(read_file(terminated), "yes\n") << c.name;
            EXPECT_TRUE(process_gone(read_pid(encoder_pid_file))) << c.name;
            EXPECT_TRUE(process_gone(read_pid(ffmpeg_pid_file))) << c.name;
        }
        if (file_exists(dir.file("out"))) {
            EXPECT_EQ(list_dir(dir.file("out")), Lines{}) << c.name;
        }
    }
}

TEST_F(RenderFaults, AHostGoneBeforePublicationGetsNoFile) {
    // The frame count waits until the host has closed its end; no progress
    // line is written after that, so only the check before the rename can
    // see that nobody is reading.
    std::string counting = dir.file("counting");
    std::string go = dir.file("go");
    std::string prober = dir.write_script(
        "waiting-prober", "case \" $* \" in *' -count_frames '*) : > '" + counting +
                              "'\n"
                              "  i=0; while [ ! -e '" +
                              go +
                              "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done;; "
                              "esac\nexec " +
                              REAL_FFPROBE + " \"$@\"");
    std::string manifest = manifest_text(
        "r", {clip("a", source, frames(0, 10))},
        {{"profile", profile(160, 120, 25, 1)}, {"expected_frames", 10}, {"output", output}});
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    auto worker = start(manifest, fds[1], REAL_FFMPEG, prober);
    close(fds[1]);
    ASSERT_TRUE(wait_until([&] { return file_exists(counting); }, PATIENCE));
    close(fds[0]);
    dir.write("go", "");
    Exit exit = worker->wait();

    EXPECT_FALSE(exit.signaled) << "ended by signal " << exit.code;
    EXPECT_EQ(exit.code, 3);
    EXPECT_EQ(list_dir(dir.file("out")), Lines{});
}

TEST_F(RenderFaults, AnOutputDirectoryThatCannotBeMadeOrWritten) {
    struct Case {
        std::string name;
        std::string output;
        bool needs_unprivileged;
        std::string system_error;
    };
    dir.write("afile", "a regular file");
    dir.write("readonly/keep", "");
    chmod(dir.file("readonly").c_str(), 0555);
    const std::vector<Case> cases = {
        // A file where a directory should be stops root as well.
        {"under a regular file", dir.file("afile/sub/o.mp4"), false,
         "Not a directory (os error 20)"},
        {"read-only directory", dir.file("readonly/o.mp4"), true,
         "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        if (c.needs_unprivileged && geteuid() == 0) {
            std::printf("skipped \"%s\": permission bits do not stop root\n", c.name.c_str());
            continue;
        }
        std::string manifest =
            manifest_text("r", {clip("a", source, frames(0, 5))},
                          {{"profile", profile(160, 120, 25, 1)}, {"output", c.output}});
        RunResult result = run(manifest, REAL_FFMPEG, REAL_FFPROBE);
        EXPECT_EQ(result.code, 3) << c.name << "\n" << result.describe();
        // The temporary file is created before the encoder starts; that
        // is where the missing directory shows.
        expect_ends_with_error(result.out_lines(), "PUBLISH_FAILED",
                               "无法创建临时文件 " + c.output + ".tmp-r.mp4：" + c.system_error);
    }
    EXPECT_EQ(read_file(dir.file("afile")), "a regular file");
    EXPECT_EQ(list_dir(dir.file("readonly")), Lines{"keep"});
}

TEST_F(RenderFaults, ASourceThatVanishesAfterAdmission) {
    // The first probe deletes the source, then probes what is left of it.
    std::string prober = dir.write_script(
        "vanishing-prober", "rm -f '" + source + "'\nexec " + REAL_FFPROBE + " \"$@\"");
    std::string manifest =
        manifest_text("r", {clip("a", source, frames(0, 5))},
                      {{"profile", profile(160, 120, 25, 1)}, {"output", output}});
    RunResult result = run(manifest, REAL_FFMPEG, prober);

    // The sound check that found no file says so, naming the clip, rather
    // than letting the clip pass as silent.
    EXPECT_EQ(result.code, 3) << result.describe();
    EXPECT_EQ(render_lines(result),
              Lines{clip_error_line("r", 3, "a", "RENDER_FAILED",
                                    "镜头 a 的声音检查失败：ffprobe 退出码 Some(1)，未发布")});
    EXPECT_FALSE(file_exists(source));
    EXPECT_EQ(list_dir(dir.file("out")), Lines{});
}

}  // namespace
}  // namespace teska::render
