// The command line as a host sees it: the built binary, its streams and status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"

namespace teska::testing {
namespace {

// Compared byte for byte, so the key order, the missing spaces and the closing newline are all
// part of what is checked.
constexpr const char* VERSION_LINE =
    "{\"name\":\"teska-media\",\"protocol\":1,\"version\":\"0.1.0\"}\n";

// Whatever follows "--version" is ignored, even a complete probe request: the third case must not
// try to open a.mp4.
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

// Each word is followed by a valid "--version", so a worker that searched all its arguments for a
// known option would print the record and exit with 0 instead of 2.
TEST(CommandLineTest, UnrecognisedFirstArgumentsAreShownVerbatim) {
    // Near misses of real options: other case, one dash, a joined value, a cut name, a trailing
    // space. They pass only if the match is exact, without trimming or prefix matching. The empty
    // word must be reported too, not taken for a missing argument.
    const std::vector<std::string> words = {
        "--VERSION", "-version", "--probe=a.mp4", "--HELP",     "-help", "--h",    "-h ",
        "",          "x",        "--versio",      "--version ", "镜头",  "a b\tc",
    };
    for (const auto& word : words) {
        RunResult r = run_worker({.args = {word, "--version"}});
        EXPECT_EQ(r.code, 2) << r.describe();
        EXPECT_EQ(r.out, "") << r.describe();
        EXPECT_EQ(r.err, "未知参数: " + word + "（支持 --version / --probe <文件> / stdin 清单）\n")
            << r.describe();
    }
}

TEST(CommandLineTest, HelpPrintsTheUsageOnStandardOutput) {
    RunResult help = run_worker({.args = {"--help"}});
    EXPECT_EQ(help.code, 0) << help.describe();
    EXPECT_EQ(help.err, "") << help.describe();
    EXPECT_TRUE(help.out.starts_with("Usage: teska-media < manifest.json")) << help.describe();
    // What a person needs from it: every variable the worker reads, the
    // statuses and the manual.
    for (const char* needed :
         {"--probe FILE", "--version", "TESKA_FFMPEG_BIN", "FFMPEG_BIN", "TESKA_FFPROBE_BIN",
          "FFPROBE_BIN", "TESKA_ENCODER_LOG", "TESKA_CHUNK_CLIPS", "TESKA_CHUNK_JOBS",
          "Exit status: 0 success; 2", "; 3 the job", "man teska-media", "host-notes.md"}) {
        // Each phrase is looked for on its own, so the text around it can be reworded without
        // touching this test.
        EXPECT_NE(help.out.find(needed), std::string::npos) << needed << "\n" << help.describe();
    }
    // The output of "--help" is the reference here: "-h" and the further arguments must give the
    // same bytes.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help", "--version"}, {"-h", "--probe", "a.mp4"}}) {
        RunResult r = run_worker({.args = args});
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_EQ(r.out, help.out) << r.describe();
        EXPECT_EQ(r.err, "") << r.describe();
    }
}

// --chunk takes exactly one step: "plan", "join", "drop" or a chunk number in digits.
TEST(CommandLineTest, ChunkStepsAndWhatTheyNeed) {
    const std::string usage = "用法: teska-media --chunk plan|<段号>|join|drop < 清单\n";
    // A sign is refused even before a digit, the step names are case-sensitive, and a second step
    // is one too many. Standard output stays empty although a manifest is supplied: a wrong step
    // is a usage error with status 2, not an event.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--chunk"},
                                                                  {"--chunk", "x"},
                                                                  {"--chunk", "-1"},
                                                                  {"--chunk", "+1"},
                                                                  {"--chunk", "1", "2"},
                                                                  {"--chunk", "Join"},
                                                                  {"--chunk", ""}}) {
        RunResult r = run_worker({.args = args, .input = "{}"});
        EXPECT_EQ(r.code, 2) << r.describe();
        EXPECT_EQ(r.out, "") << r.describe();
        EXPECT_EQ(r.err, usage) << r.describe();
    }
    // Neither clip has a source. A preview is allowed that, as refuse_placeholders shows, so the
    // missing sources do not become the error that these cases end with.
    const std::string clips = R"("clips":[{"clip_id":"a","duration_frames":5},)"
                              R"({"clip_id":"b","duration_frames":5}],"preview":true)";
    struct Case {
        std::vector<std::string> args;
        std::string manifest;
        int code;
        std::string last_line;
    };
    // The first manifest leaves out "output", which planning needs. The second has it but asks for
    // chunk 2, while its two clips of 5 frames make a timeline of a single chunk. Both are errors
    // of the job, hence status 3 and an event on standard output.
    const std::vector<Case> cases = {
        {{"--chunk", "plan"},
         R"({"protocol":1,"render_id":"r",)" + clips + "}",
         3,
         R"({"attempt":1,"code":"BAD_MANIFEST","message":"分段渲染需要清单给出 output","render_id":"r","seq":3,"type":"error"})"},
        {{"--chunk", "2"},
         R"({"protocol":1,"render_id":"r","output":"o.mp4",)" + clips + "}",
         3,
         R"({"attempt":1,"code":"RENDER_FAILED","message":"分段 2 不存在：时间线共 1 段","render_id":"r","seq":3,"type":"error"})"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        RunResult r = run_worker({.args = c.args, .input = c.manifest, .cwd = dir.path()});
        EXPECT_EQ(r.code, c.code) << r.describe();
        // Stops the test here, because back() on an empty vector is undefined.
        ASSERT_FALSE(r.out_lines().empty()) << r.describe();
        EXPECT_EQ(r.out_lines().back(), c.last_line) << r.describe();
        // The directory is new for each case and is the worker's working directory, where the
        // relative "o.mp4" would land. An empty listing means that the refused step left nothing
        // behind.
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{}) << r.describe();
    }
}

// After "--probe" the next argument is the file whatever it looks like, so "--version" is probed
// rather than obeyed, and "extra" never reaches the prober.
TEST(CommandLineTest, OnlyTheFirstArgumentSelectsTheMode) {
    TempDir dir;
    std::string log = dir.file("args.log");
    // The script takes the prober's place: it records its arguments for the check below and fails
    // with status 1, which the worker's message shows as "Some(1)".
    std::string prober = dir.write_script("ffprobe", record_args_script(log, "exit 1"));
    RunResult r = run_worker(
        {.args = {"--probe", "--version", "extra"}, .env = {{"TESKA_FFPROBE_BIN", prober}}});
    EXPECT_EQ(r.code, 3) << r.describe();
    EXPECT_EQ(r.out, R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(1): ","ok":false})"
                     "\n")
        << r.describe();
    // The file argument that looks like an option reaches the prober as a path.
    EXPECT_EQ(recorded_args(log),
              (std::vector<std::string>{"-v", "error", "-of", "json", "-show_format",
                                        "-show_streams", "./--version"}))
        << r.describe();
}

// How the host left one of the worker's output streams.
enum class Gone { PIPE_READER_CLOSED, DESCRIPTOR_CLOSED };

// One run and its expected end. `input` becomes the file that the worker reads as standard input,
// and `status` is the decoded exit status, not the raw one from waitpid.
struct DeadStreamRun {
    const char* name;
    int stream;  // STDOUT_FILENO or STDERR_FILENO
    Gone how;
    std::vector<std::string> args;
    std::string input;
    int status;
};

// Runs the worker with SIGPIPE at its default action and one output stream
// gone; the other goes to /dev/null. Returns the raw wait status.
int run_with_stream_gone(const DeadStreamRun& run, const std::string& input_file) {
    // Owns the characters that argv points into. It must be complete before the first pointer is
    // taken, since a vector that grows moves its strings.
    std::vector<std::string> strings = {worker_path()};
    strings.insert(strings.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    int dead[2];
    if (pipe2(dead, O_CLOEXEC) != 0) return -1;
    // With the only read end closed before the fork, the worker's very first write already finds
    // no reader, so the outcome does not depend on timing.
    close(dead[0]);
    pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across execv. Without this reset, a test runner that
        // ignores SIGPIPE would hide a worker that dies of it.
        signal(SIGPIPE, SIG_DFL);
        int in = open(input_file.c_str(), O_RDONLY | O_CLOEXEC);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(in, STDIN_FILENO);
        dup2(null, run.stream == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO);
        if (run.how == Gone::PIPE_READER_CLOSED) {
            // dup2 does not copy the close-on-exec flag, so this copy survives execv while the
            // original write end is closed by it.
            dup2(dead[1], run.stream);
        } else {
            close(run.stream);
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output
        // inherited from the test process, and 127 matches no expected status, so the case fails
        // visibly.
        _exit(127);
    }
    close(dead[1]);
    // Stays -1 when fork fails, as the loop is then skipped, or when waitpid fails with anything
    // but EINTR. An interrupted wait is repeated.
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(CommandLineTest, AHostThatStoppedReadingGetsTheStatusOfTheRun) {
    const std::string validated = R"({"protocol":1,"render_id":"r","clips":[["c"]]})";
    // The expected status is the one the run earns by itself: a manifest without clips still ends
    // with 3 though its event reaches nobody. The two ways of losing a stream fail differently: a
    // pipe without a reader raises SIGPIPE, a closed descriptor gives EBADF and no signal.
    const DeadStreamRun runs[] = {
        {"usage line", STDERR_FILENO, Gone::PIPE_READER_CLOSED, {"--probe"}, "", 2},
        {"unrecognised argument", STDERR_FILENO, Gone::PIPE_READER_CLOSED, {"x"}, "", 2},
        {"read failure", STDERR_FILENO, Gone::PIPE_READER_CLOSED, {}, "\xff", 2},
        {"unrecognised argument, 2>&-", STDERR_FILENO, Gone::DESCRIPTOR_CLOSED, {"x"}, "", 2},
        {"version record", STDOUT_FILENO, Gone::PIPE_READER_CLOSED, {"--version"}, "", 0},
        {"version record, >&-", STDOUT_FILENO, Gone::DESCRIPTOR_CLOSED, {"--version"}, "", 0},
        {"usage", STDOUT_FILENO, Gone::PIPE_READER_CLOSED, {"--help"}, "", 0},
        {"bad manifest", STDOUT_FILENO, Gone::PIPE_READER_CLOSED, {}, "", 2},
        {"protocol mismatch",
         STDOUT_FILENO,
         Gone::PIPE_READER_CLOSED,
         {},
         R"({"protocol":2,"render_id":"r"})",
         2},
        {"no clips",
         STDOUT_FILENO,
         Gone::PIPE_READER_CLOSED,
         {},
         R"({"protocol":1,"render_id":"r"})",
         3},
        {"validated", STDOUT_FILENO, Gone::PIPE_READER_CLOSED, {}, validated, 0},
        {"validated, >&-", STDOUT_FILENO, Gone::DESCRIPTOR_CLOSED, {}, validated, 0},
    };
    TempDir dir;
    for (const DeadStreamRun& run : runs) {
        std::string input = dir.write("input", run.input);
        int status = run_with_stream_gone(run, input);
        // -1 means that the worker was not started or not waited for, so there is no wait status
        // for the macros below to decode.
        ASSERT_NE(status, -1) << run.name;
        // Checked apart from the exit status so that a death by SIGPIPE is reported with its
        // signal number.
        EXPECT_FALSE(WIFSIGNALED(status)) << run.name << ": killed by signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == run.status)
            << run.name << ": status " << status;
    }
}

}  // namespace
}  // namespace teska::testing
