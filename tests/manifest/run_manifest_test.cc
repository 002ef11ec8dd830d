// Admission and validation, end to end through the binary: every outcome with
// its lines, streams and status. No external tool runs in any of these.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/harness.h"

namespace teska::testing {
namespace {

struct Outcome {
    const char* name;
    std::string manifest;
    std::vector<std::string> lines;
    int status;
};

// A prober/encoder that must never run in these cases.
EnvChanges tools_that_fail(const TempDir& dir) {
    std::string marker = dir.file("tool-ran");
    std::string tool = dir.write_script("tool", "touch '" + marker + "'\nexit 1");
    return {{"TESKA_FFMPEG_BIN", tool}, {"TESKA_FFPROBE_BIN", tool}};
}

class AdmissionTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string existing = dir.write("media/a.mov", "x");

    RunResult run(const std::string& manifest) {
        return run_worker({.input = manifest, .env = tools_that_fail(dir), .cwd = dir.path()});
    }
};

TEST_F(AdmissionTest, OutcomesTable) {
    const std::string a = existing;
    const Outcome outcomes[] = {
        {"not a manifest",
         "",
         {R"({"code":"BAD_MANIFEST","message":"EOF while parsing a value at line 1 column 0","seq":1,"type":"error"})"},
         2},
        {"protocol differs (and no clips: only the mismatch is told)",
         R"({"protocol":2,"render_id":"r","clips":[]})",
         {R"({"attempt":1,"code":"PROTOCOL_MISMATCH","message":"清单协议 2 与媒体进程协议 1 不兼容，未创建任何输出","render_id":"r","seq":1,"type":"error"})"},
         2},
        {"no clips",
         R"({"protocol":1,"render_id":"r","attempt":4,"output":"o.mp4"})",
         {R"({"attempt":4,"frames_done":0,"frames_total":null,"profile":null,"render_id":"r","revision":null,"seq":1,"stage":"validate","type":"accepted"})",
          R"({"attempt":4,"code":"MISSING_CLIPS","message":"清单无镜头，正式交付拒绝空时间线","render_id":"r","seq":2,"type":"error"})"},
         3},
        {"second of three sources missing (the third too): only the second is told",
         R"({"protocol":1,"render_id":"r","clips":[{"clip_id":"c1","source":")" + a +
             R"("},{"clip_id":"c2","source":"nope.mov"},{"clip_id":"c3","shot_id":"s3","source":"nope2.mov"}]})",
         {R"({"attempt":1,"frames_done":0,"frames_total":null,"profile":null,"render_id":"r","revision":null,"seq":1,"stage":"validate","type":"accepted"})",
          R"({"attempt":1,"clip_id":"c2","code":"MISSING_SOURCE","message":"镜头 c2 源文件不存在","render_id":"r","seq":2,"shot_id":null,"type":"error"})"},
         3},
        {"missing source with a shot id",
         R"({"protocol":1,"render_id":"r","clips":[{"clip_id":"镜1","shot_id":"场1","source":""}]})",
         {R"({"attempt":1,"frames_done":0,"frames_total":null,"profile":null,"render_id":"r","revision":null,"seq":1,"stage":"validate","type":"accepted"})",
          R"({"attempt":1,"clip_id":"镜1","code":"MISSING_SOURCE","message":"镜头 镜1 源文件不存在","render_id":"r","seq":2,"shot_id":"场1","type":"error"})"},
         3},
        {"no clip has a source, no output: validated",
         R"({"protocol":1,"render_id":"r","clips":[{"clip_id":"c1"},["c2"]]})",
         {R"({"attempt":1,"frames_done":0,"frames_total":null,"profile":null,"render_id":"r","revision":null,"seq":1,"stage":"validate","type":"accepted"})",
          R"({"attempt":1,"frames_done":0,"frames_total":null,"render_id":"r","seq":2,"stage":"validate","type":"progress"})",
          R"({"attempt":1,"clips":2,"frames_total":null,"render_id":"r","seq":3,"stage":"validate","type":"validated"})"},
         0},
        {"expected frames, revision and profile are echoed; a directory is a source",
         R"({"protocol":1,"render_id":"r","revision":7,"expected_frames":120,"profile":{"width":1920,"fps":[30000,1001],"a":29.970,"b":1e2},"clips":[{"clip_id":"c1","source":"media"}]})",
         {R"({"attempt":1,"frames_done":0,"frames_total":120,"profile":{"a":29.97,"b":100.0,"fps":[30000,1001],"width":1920},"render_id":"r","revision":7,"seq":1,"stage":"validate","type":"accepted"})",
          R"({"attempt":1,"frames_done":120,"frames_total":120,"render_id":"r","seq":2,"stage":"validate","type":"progress"})",
          R"({"attempt":1,"clips":1,"frames_total":120,"render_id":"r","seq":3,"stage":"validate","type":"validated"})"},
         0},
        {"an empty profile object is present, not null",
         R"([1,"r",1,null,{},[["c"]]])",
         {R"({"attempt":1,"frames_done":0,"frames_total":null,"profile":{},"render_id":"r","revision":null,"seq":1,"stage":"validate","type":"accepted"})",
          R"({"attempt":1,"frames_done":0,"frames_total":null,"render_id":"r","seq":2,"stage":"validate","type":"progress"})",
          R"({"attempt":1,"clips":1,"frames_total":null,"render_id":"r","seq":3,"stage":"validate","type":"validated"})"},
         0},
        {"an empty output is an output: the render takes over (and refuses the placeholder)",
         R"({"protocol":1,"render_id":"r","clips":[{"clip_id":"c1"}],"output":""})",
         {R"({"attempt":1,"frames_done":0,"frames_total":null,"profile":null,"render_id":"r","revision":null,"seq":1,"stage":"validate","type":"accepted"})",
          R"({"attempt":1,"frames_done":0,"frames_total":null,"render_id":"r","seq":2,"stage":"validate","type":"progress"})",
          R"({"attempt":1,"clip_id":"c1","code":"MISSING_SOURCE","message":"镜头 c1 无源文件，正式渲染拒绝占位","render_id":"r","seq":3,"type":"error"})"},
         3},
    };
    for (const auto& o : outcomes) {
        RunResult r = run(o.manifest);
        EXPECT_EQ(r.out_lines(), o.lines) << o.name << "\n" << r.describe();
        EXPECT_EQ(r.code, o.status) << o.name << "\n" << r.describe();
        EXPECT_FALSE(r.signaled) << o.name;
        EXPECT_EQ(r.err, "") << o.name << "\n" << r.describe();
    }
    EXPECT_FALSE(file_exists(dir.file("tool-ran"))) << "admission must start no tool";
    EXPECT_FALSE(file_exists(dir.file("o.mp4")));
}

TEST_F(AdmissionTest, InputThatIsNotUtf8IsAReadFailure) {
    RunResult r = run("{\"protocol\":1,\"render_id\":\"r\xff\",\"clips\":[]}");
    EXPECT_EQ(r.code, 2) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_EQ(r.err, "teska-media: 读取清单失败\n") << r.describe();
}

TEST_F(AdmissionTest, UnreadableStandardInputIsAReadFailure) {
    // A directory as standard input: read() fails with EISDIR.
    RunResult r = run_program(
        "/bin/sh", {.args = {"-c", "exec \"$0\" < .", worker_path()}, .cwd = dir.path()});
    EXPECT_EQ(r.code, 2) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_EQ(r.err, "teska-media: 读取清单失败\n") << r.describe();
}

TEST_F(AdmissionTest, LargeManifestIsReadWhole) {
    std::string clips;
    for (int i = 0; i < 20000; ++i) {
        if (i) clips += ",";
        clips += R"({"clip_id":"c)" + std::to_string(i) + R"(","shot_id":"镜头)" +
                 std::to_string(i) + R"(","source_frames":[0,24],"x":{"deep":[[[1]]]}})";
    }
    RunResult r = run(R"({"protocol":1,"render_id":"big","clips":[)" + clips + "]}");
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(
        r.out_lines(),
        (std::vector<std::string>{
            R"({"attempt":1,"frames_done":0,"frames_total":null,"profile":null,"render_id":"big","revision":null,"seq":1,"stage":"validate","type":"accepted"})",
            R"({"attempt":1,"frames_done":0,"frames_total":null,"render_id":"big","seq":2,"stage":"validate","type":"progress"})",
            R"({"attempt":1,"clips":20000,"frames_total":null,"render_id":"big","seq":3,"stage":"validate","type":"validated"})"}))
        << r.describe();
}

// The scheduler state of a process: 'S' while it waits in a system call, 'Z'
// once it has ended and is not yet collected.
char process_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

// The bytes waiting in a pipe, asked of either of its ends.
int bytes_in_pipe(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// Polls `reached` until it holds; false when it still does not after a minute.
template <typename Condition>
bool wait_until(Condition reached) {
    for (int i = 0; i < 60000; ++i) {
        if (reached()) return true;
        usleep(1000);
    }
    return false;
}

// A host may hand over non-blocking pipes. The worker must then wait for
// input that has not arrived yet and for room in a full output pipe, as with
// blocking ones, rather than fail.
TEST(NonBlockingStreamsTest, InputThatArrivesLateAndALineLargerThanThePipe) {
    signal(SIGPIPE, SIG_IGN);  // a worker that gave up must fail the test, not end it
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(worker_path().c_str(), worker_path().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // Until the worker waits in a system call while `pipe_ready()` holds, or has ended.
    auto waiting_for = [pid](auto pipe_ready) {
        return wait_until([&] {
            char state = process_state(pid);
            return state == 'Z' || (state == 'S' && pipe_ready());
        });
    };
    // A profile far larger than a pipe's buffer makes the "accepted" line fill it.
    std::string big(400000, 'x');
    std::string head = R"({"protocol":1,"render_id":"r","profile":{"p":")";
    std::string tail = big + R"("},"clips":[{"clip_id":"c"}]})";
    int flags = fcntl(in[1], F_GETFL);
    fcntl(in[1], F_SETFL, flags & ~O_NONBLOCK);  // our side blocks; the worker's does not
    ASSERT_EQ(write(in[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // The worker has taken the head and waits for more (or has given up).
    EXPECT_TRUE(waiting_for([&] { return bytes_in_pipe(in[1]) == 0; }));
    // The worker reads its input to the end before it writes, so writing the
    // rest from this thread cannot deadlock against its output.
    size_t done = 0;
    while (done < tail.size()) {
        ssize_t n = write(in[1], tail.data() + done, tail.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(in[1]);
    // With all its input at hand, the worker can only be waiting for room in
    // its output now (or have given up).
    EXPECT_TRUE(waiting_for([&] { return bytes_in_pipe(out[0]) > 0; }));
    std::string output;
    char buffer[65536];
    for (;;) {
        pollfd entry{out[0], POLLIN, 0};
        poll(&entry, 1, -1);
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(
        split_lines(output),
        (std::vector<std::string>{
            R"({"attempt":1,"frames_done":0,"frames_total":null,"profile":{"p":")" + big +
                R"("},"render_id":"r","revision":null,"seq":1,"stage":"validate","type":"accepted"})",
            R"({"attempt":1,"frames_done":0,"frames_total":null,"render_id":"r","seq":2,"stage":"validate","type":"progress"})",
            R"({"attempt":1,"clips":1,"frames_total":null,"render_id":"r","seq":3,"stage":"validate","type":"validated"})"}))
        << output.substr(0, 300);
}

}  // namespace
}  // namespace teska::testing
