// A host whose pipe is full because it stopped reading: a cancelled worker
// must still end (giving up the blocked event), while an uncancelled one waits
// for the host and loses nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/cancellation.h"
#include "render/render_test_support.h"

namespace teska::events {
namespace {

using namespace render::test;

// How long a test waits for a state before it calls the worker stuck.
constexpr auto STUCK = std::chrono::seconds(30);

// An encoder that creates its output file and then reports progress without
// end (or `frames` times, then exits 0), and a prober that counts 10 frames.
std::string flooding_encoder(const TempDir& dir, const std::string& frames) {
    std::string loop = frames.empty() ? "while :; do" : "while [ $i -lt " + frames + " ]; do";
    return dir.write_script("ffmpeg", "for a; do out=$a; done\n: > \"$out\"\ni=0\n" + loop +
                                          " echo \"frame=$i\" >&2; i=$((i+1)); done\nexit 0\n");
}

class BlockedHost : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        host_end = fds[0];
        worker_end = fds[1];
        prober = dir.write_script("ffprobe", "echo 10\n");
    }
    void TearDown() override {
        if (host_end >= 0) close(host_end);
        if (worker_end >= 0) close(worker_end);
    }

    std::unique_ptr<BackgroundWorker> start(const std::string& encoder) {
        std::string manifest = manifest_text(
            "r", {placeholder("gap", 10)},
            {{"profile", profile(160, 120, 25, 1)}, {"preview", true}, {"output", output}});
        auto worker = std::make_unique<BackgroundWorker>(dir.write("manifest.json", manifest),
                                                         worker_end, dir.path(), encoder, prober);
        close(worker_end);
        worker_end = -1;
        return worker;
    }

    // Waits until the worker sleeps in a write to its standard output: the
    // pipe is full and its next event cannot go out until the host reads.
    static bool wait_until_blocked_writing(pid_t pid) {
        const std::string blocked = std::to_string(SYS_write) + " 0x1 ";
        const auto give_up = std::chrono::steady_clock::now() + STUCK;
        while (std::chrono::steady_clock::now() < give_up) {
            // "running", or the number and arguments of the call it sleeps in.
            if (read_file("/proc/" + std::to_string(pid) + "/syscall").starts_with(blocked)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Everything the worker wrote, once it has closed its end.
    std::string drain() const {
        std::string text;
        char buffer[65536];
        for (;;) {
            ssize_t n = read(host_end, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    TempDir dir;
    std::string prober;
    std::string output = dir.file("out.mp4");
    std::string temp_path = dir.file("out.mp4.tmp-r.mp4");
    int host_end = -1;
    int worker_end = -1;
};

// Waits for the worker, or kills it when it is still running after STUCK.
Exit wait_or_kill(BackgroundWorker& worker, bool& stuck) {
    const auto give_up = std::chrono::steady_clock::now() + STUCK;
    for (;;) {
        // Looks without collecting it; worker.wait() does that.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(worker.pid()), &info, WEXITED | WNOHANG | WNOWAIT) !=
                0 ||
            info.si_pid != 0) {
            break;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            stuck = true;
            kill(worker.pid(), SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return worker.wait();
}

TEST_F(BlockedHost, CancelledWorkerGivesUpTheBlockedWriteAndCleansUp) {
    auto worker = start(flooding_encoder(dir, ""));
    ASSERT_TRUE(wait_until_blocked_writing(worker->pid())) << "the worker never blocked";
    ASSERT_TRUE(file_exists(temp_path));

    kill(worker->pid(), SIGTERM);
    // The worker must end on its own while nobody reads.
    bool stuck = false;
    Exit exit = wait_or_kill(*worker, stuck);
    ASSERT_FALSE(stuck) << "the worker was still blocked " << STUCK.count() << " s after SIGTERM";
    EXPECT_FALSE(exit.signaled);
    EXPECT_EQ(exit.code, 3);
    EXPECT_FALSE(file_exists(temp_path));
    EXPECT_FALSE(file_exists(output));
    EXPECT_EQ(list_dir(dir.path()), (Lines{"ffmpeg", "ffprobe", "manifest.json"}));

    // What did reach the pipe is whole lines in order; the event that did not
    // fit was dropped, not cut.
    std::string text = drain();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    Lines lines = render_lines(split_lines(text));
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], progress_line("r", 3 + i, i, std::nullopt));
    }
}

TEST_F(BlockedHost, SlowHostWithoutSignalLosesNothing) {
    const std::uint64_t reports = 3000;  // far more than the pipe holds
    auto worker = start(flooding_encoder(dir, std::to_string(reports)));
    ASSERT_TRUE(wait_until_blocked_writing(worker->pid()));
    // Longer than a cancelled run would wait: without a signal nothing gives up.
    std::this_thread::sleep_for(platform::CANCELLED_WRITE_GRACE + std::chrono::seconds(1));

    std::string text = drain();
    Exit exit = worker->wait();
    EXPECT_FALSE(exit.signaled);
    EXPECT_EQ(exit.code, 0);
    Lines lines = render_lines(split_lines(text));
    ASSERT_EQ(lines.size(), reports + 1);
    for (std::uint64_t i = 0; i < reports; ++i) {
        ASSERT_EQ(lines[i], progress_line("r", 3 + i, i, std::nullopt));
    }
    EXPECT_EQ(lines.back(), done_line("r", 3 + reports, output, 10, std::nullopt));
    EXPECT_TRUE(file_exists(output));
    EXPECT_FALSE(file_exists(temp_path));
}

// A host that keeps reading gets the final event even when stopping the
// encoder takes longer than a blocked write would be given.
TEST_F(BlockedHost, ReadingHostGetsTheCancelEventAfterASlowStop) {
    const auto stop_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(platform::CANCELLED_WRITE_GRACE).count() +
        1;
    std::string encoder = dir.write_script(
        "ffmpeg", "for a; do out=$a; done\n: > \"$out\"\ntrap 'sleep " +
                      std::to_string(stop_seconds) +
                      "; exit 255' TERM\necho frame=0 >&2\nwhile :; do sleep 0.1; done\n");
    std::string events = dir.file("events.jsonl");
    close(worker_end);
    worker_end = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(worker_end, 0);
    auto worker = start(encoder);

    const auto give_up = std::chrono::steady_clock::now() + STUCK;
    while (read_file(events).find("\"stage\":\"render\"") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(worker->pid(), SIGTERM);
    bool stuck = false;
    Exit exit = wait_or_kill(*worker, stuck);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(exit.code, 3);
    Lines lines = render_lines(split_lines(read_file(events)));
    ASSERT_EQ(lines.size(), 2u) << read_file(events);
    EXPECT_EQ(lines[0], progress_line("r", 3, 0, std::nullopt));
    EXPECT_EQ(lines[1], error_line("r", 4, "RENDER_FAILED", "收到信号 15，渲染已中止，未发布"));
    EXPECT_FALSE(file_exists(temp_path));
}

}  // namespace
}  // namespace teska::events
