#pragma once

// Shared by the render's black-box tests: manifests built as JSON values (so
// paths with quotes or Chinese need no hand escaping), the event lines a
// render writes after admission, the worker run with chosen tools (to the end,
// or in the background for a test that acts while it runs), and the real
// tools' paths with a suite base that makes media with them (which the
// probe's real-tool test uses too).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "support/harness.h"

namespace teska::render::test {

using json::Array;
using json::Object;
using json::Value;
using teska::testing::file_exists;
using teska::testing::list_dir;
using teska::testing::read_file;
using teska::testing::RunResult;
using teska::testing::split_lines;
using teska::testing::TempDir;
using teska::testing::WorkerRun;
using Lines = std::vector<std::string>;

inline const std::string REAL_FFMPEG = "/usr/bin/ffmpeg";
inline const std::string REAL_FFPROBE = "/usr/bin/ffprobe";

inline Value frames(std::uint64_t first, std::uint64_t end) { return Value(Array{first, end}); }

// `source_frames` null leaves the member out.
inline Value clip(const std::string& id, std::optional<std::string> source,
                  Value source_frames = nullptr,
                  std::optional<std::uint64_t> duration = std::nullopt) {
    Object c{{"clip_id", id}};
    if (source) c.insert("source", *source);
    if (!source_frames.is_null()) c.insert("source_frames", std::move(source_frames));
    if (duration) c.insert("duration_frames", *duration);
    return c;
}

// A clip without a source: a black, silent placeholder in a preview.
inline Value placeholder(const std::string& id, std::uint64_t duration) {
    return clip(id, std::nullopt, nullptr, duration);
}

inline Value profile(std::uint64_t width, std::uint64_t height, std::uint64_t num,
                     std::uint64_t den) {
    return Object{{"width", width}, {"height", height}, {"fps", Array{num, den}}};
}

// A manifest of protocol 1 with the given members added.
inline std::string manifest_text(const std::string& render_id, Array clips,
                                 std::vector<json::Member> members) {
    Object m{{"protocol", 1}, {"render_id", render_id}, {"clips", std::move(clips)}};
    for (json::Member& member : members) {
        m.insert(std::move(member.first), std::move(member.second));
    }
    return json::to_compact_text(m);
}

// The lines after "accepted" and the validate "progress"; a marker line when
// admission did not get that far (the test then fails on the comparison).
inline Lines render_lines(const Lines& lines) {
    if (lines.size() < 2 || lines[0].find("\"type\":\"accepted\"") == std::string::npos ||
        lines[1].find("\"stage\":\"validate\"") == std::string::npos) {
        return {"(admission did not pass)"};
    }
    return {lines.begin() + 2, lines.end()};
}

inline Lines render_lines(const RunResult& run) { return render_lines(run.out_lines()); }

inline std::string error_line(const std::string& render_id, std::uint64_t seq,
                              const std::string& code, const std::string& message) {
    return R"({"attempt":1,"code":")" + code + R"(","message":")" + message + R"(","render_id":")" +
           render_id + R"(","seq":)" + std::to_string(seq) + R"(,"type":"error"})";
}

// An error that names its clip.
inline std::string clip_error_line(const std::string& render_id, std::uint64_t seq,
                                   const std::string& clip_id, const std::string& code,
                                   const std::string& message) {
    return R"({"attempt":1,"clip_id":")" + clip_id + R"(","code":")" + code + R"(","message":")" +
           message + R"(","render_id":")" + render_id + R"(","seq":)" + std::to_string(seq) +
           R"(,"type":"error"})";
}

inline std::string number_or_null(std::optional<std::uint64_t> n) {
    return n ? std::to_string(*n) : "null";
}

inline std::string progress_line(const std::string& render_id, std::uint64_t seq,
                                 std::uint64_t done, std::optional<std::uint64_t> total) {
    return R"({"attempt":1,"frames_done":)" + std::to_string(done) + R"(,"frames_total":)" +
           number_or_null(total) + R"(,"render_id":")" + render_id + R"(","seq":)" +
           std::to_string(seq) + R"(,"stage":"render","type":"progress"})";
}

inline std::string done_line(const std::string& render_id, std::uint64_t seq,
                             const std::string& output, std::optional<std::uint64_t> frames,
                             std::optional<std::uint64_t> total) {
    return R"({"attempt":1,"frames":)" + number_or_null(frames) + R"(,"frames_total":)" +
           number_or_null(total) + R"(,"output":")" + output + R"(","render_id":")" + render_id +
           R"(","seq":)" + std::to_string(seq) + R"(,"stage":"render","type":"done"})";
}

// The environment that makes the worker start these two programs as its tools.
inline teska::testing::EnvChanges tool_environment(const std::string& encoder,
                                                   const std::string& prober) {
    return {{"TESKA_FFMPEG_BIN", encoder},
            {"TESKA_FFPROBE_BIN", prober},
            {"FFMPEG_BIN", std::nullopt},
            {"FFPROBE_BIN", std::nullopt}};
}

// One render to its end: the manifest on standard input, run in `cwd`.
inline RunResult run_render(const std::string& manifest, const std::string& cwd,
                            const std::string& encoder, const std::string& prober) {
    WorkerRun run;
    run.input = manifest;
    run.cwd = cwd;
    run.env = tool_environment(encoder, prober);
    return teska::testing::run_worker(run);
}

// Any program run to its end (to make test media or look at a result).
inline RunResult run_tool(const std::string& program, std::vector<std::string> args) {
    WorkerRun run;
    run.args = std::move(args);
    return teska::testing::run_program(program, run);
}

// Picture and a tone of `seconds` at 25 frames a second, made by the real
// encoder; "" or the failed run's description.
inline std::string make_picture_and_tone(const std::string& path, const std::string& size,
                                         int seconds) {
    const std::string duration = std::to_string(seconds);
    RunResult made =
        run_tool(REAL_FFMPEG, {"-v", "error", "-f", "lavfi", "-i",
                               "testsrc2=size=" + size + ":rate=25:duration=" + duration, "-f",
                               "lavfi", "-i", "sine=duration=" + duration, "-c:v", "libx264",
                               "-preset", "ultrafast", "-c:a", "aac", "-shortest", path});
    return made.code == 0 ? "" : made.describe();
}

inline bool has_render_progress(const std::string& events) {
    return events.find(R"("stage":"render","type":"progress")") != std::string::npos;
}

// A test suite that runs the real tools on media it makes with them once,
// in Suite::make_media(directory), which returns "" or the failed run's
// description. Without the tools every test of the suite is skipped.
template <typename Suite>
class RealToolsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!file_exists(REAL_FFMPEG) || !file_exists(REAL_FFPROBE)) return;
        media = new TempDir();
        media_failure = Suite::make_media(*media);
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }

    // A suite's own SetUp calls this first and stops when the test is
    // skipped or has failed.
    void SetUp() override {
        if (media == nullptr) GTEST_SKIP() << "needs " << REAL_FFMPEG << " and " << REAL_FFPROBE;
        ASSERT_EQ(media_failure, "") << "the test media could not be generated";
    }

    static inline TempDir* media = nullptr;
    static inline std::string media_failure;
};

// Shell text that puts "-re" before every "-i" of the arguments, so that the
// encoder reads its inputs at their own pace.
inline const std::string AT_INPUT_PACE =
    "for a; do shift; [ \"$a\" = \"-i\" ] && set -- \"$@\" -re; set -- \"$@\" \"$a\"; done\n";

// Polls until `ready` holds or the deadline passes; a liveness wait, not a
// measurement.
template <typename Condition>
bool wait_until(Condition ready, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Exit {
    bool signaled = false;
    int code = -1;          // the exit status, or the signal when `signaled`
    long max_rss_kib = -1;  // the worker's peak resident memory
};

// The worker started in the background with its manifest on standard input
// and standard output on `stdout_fd`, so that a test can act while it runs.
// A worker not waited for is killed and collected.
class BackgroundWorker {
  public:
    // `env`: further changes to the worker's environment, after the tools'.
    BackgroundWorker(const std::string& manifest_path, int stdout_fd, const std::string& cwd,
                     const std::string& encoder, const std::string& prober,
                     const teska::testing::EnvChanges& env = {}) {
        int input = open(manifest_path.c_str(), O_RDONLY | O_CLOEXEC);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        teska::testing::EnvChanges changes = tool_environment(encoder, prober);
        changes.insert(changes.end(), env.begin(), env.end());
        pid_ = teska::testing::start_program(teska::testing::worker_path(), {}, changes, cwd, input,
                                             stdout_fd, null);
        close(input);
        close(null);
    }
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;
    ~BackgroundWorker() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            wait();
        }
    }

    pid_t pid() const { return pid_; }

    Exit wait() {
        int status = 0;
        struct rusage usage {};
        while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        if (WIFSIGNALED(status)) return {true, WTERMSIG(status), usage.ru_maxrss};
        return {false, WEXITSTATUS(status), usage.ru_maxrss};
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Gone, or a zombie nobody has reaped yet (it runs no more either way).
inline bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

inline pid_t read_pid(const std::string& path) {
    return static_cast<pid_t>(std::atol(read_file(path).c_str()));
}

// A tool that writes its process id as a line to `pids` and then becomes
// `program` (same process), so that a test can tell which children a render
// started and whether each has ended.
inline std::string pid_recording_tool(const TempDir& dir, const std::string& name,
                                      const std::string& pids, const std::string& program) {
    return dir.write_script(name, "echo $$ >> '" + pids + "'\nexec '" + program + "' \"$@\"\n");
}

// The processes of `pids` (as written by pid_recording_tool) still running.
inline std::vector<pid_t> children_left(const std::string& pids) {
    std::vector<pid_t> left;
    for (const std::string& line : split_lines(read_file(pids))) {
        pid_t pid = static_cast<pid_t>(std::atol(line.c_str()));
        if (pid > 0 && !process_gone(pid)) left.push_back(pid);
    }
    return left;
}

}  // namespace teska::render::test
