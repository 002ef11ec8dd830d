/*
 * Starts real children, mostly small shell scripts written into a TempDir, and checks how their
 * program is found or refused, what they inherit, how their output is read and how they end. Two
 * routes lead there: run_collect, mostly through collect_ok, runs a command to its end and yields
 * output and status, while spawn yields a live Child that the test reads, waits for or drops. A
 * failed start comes back as an OsError in the same variant, which spawn_error unpacks. Tests that
 * alter this process's own signals or standard input put them back before checking the result.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/tool_messages.h"
#include "support/child_support.h"
#include "support/harness.h"

namespace teska::platform {
namespace {

using teska::testing::read_until;
using teska::testing::TempDir;
using teska::testing::wait_ok;

// A failed start is recorded without ending the test, and an empty Collected is returned, so the
// caller's later comparisons and its cleanup still run.
Collected collect_ok(const Command& command, InputMode input = InputMode::Empty,
                     OutputMode output = OutputMode::Collect) {
    auto result = run_collect(command, input, output);
    if (auto* failure = std::get_if<OsError>(&result)) {
        ADD_FAILURE() << "run_collect failed: " << failure->message;
        return {};
    }
    return std::get<Collected>(std::move(result));
}

// The reverse of collect_ok: here a child that starts is the failure. It is dropped with `result`
// on return, so it does not outlive the call.
OsError spawn_error(const Command& command) {
    auto result = spawn(command, InputMode::Empty, OutputMode::Collect);
    if (auto* failure = std::get_if<OsError>(&result)) return *failure;
    ADD_FAILURE() << "spawn of " << command.program << " unexpectedly succeeded";
    return {};
}

// Reads one pipe of a running child to its end.
std::string read_to_end(Child& child, UniqueFd& pipe) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const long got = child.read(pipe, buffer, sizeof buffer);
        // Zero is the end of the stream and a negative count an error. Both end the loop with the
        // text read so far, but the error also fails the test.
        if (got <= 0) {
            EXPECT_EQ(got, 0) << "read failed: errno " << errno;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The test's own environment with PATH set to `value`, for a command to
// carry: the search and the child see it, the test process keeps its own.
Environment with_path(const std::string& value) {
    Environment environment;
    for (const std::string& entry : process_environment()) {
        // rfind from position 0 can match only at the very start, so this is a prefix test:
        // "PATH=/bin" is left out, "MANPATH=/x" stays. Dropping the old entry leaves the one
        // appended below as the sole PATH.
        if (entry.rfind("PATH=", 0) != 0) environment.push_back(entry);
    }
    environment.push_back("PATH=" + value);
    return environment;
}

TEST(SpawnFailure, ReportsTheSystemError) {
    TempDir dir;
    const std::string not_executable = dir.write("plain.sh", "#!/bin/sh\nexit 0\n", 0644);
    // Mode 0755 gets this file past the permission check that stops plain.sh, so its refusal must
    // come from its content.
    const std::string no_interpreter_line = dir.write("bare-text", "exit 0\n", 0755);
    ::mkdir(dir.file("a-directory").c_str(), 0755);
    struct Case {
        std::string program;
        int code;
        std::string message;
    };
    // The names with a slash are tried as they stand; "teska-no-such-tool-on-path" has none and
    // goes through the PATH search, which must end in the same ENOENT (2).
    const std::vector<Case> cases = {
        {dir.file("missing"), 2, "No such file or directory (os error 2)"},
        {"/nonexistent-dir/tool", 2, "No such file or directory (os error 2)"},
        {"", 2, "No such file or directory (os error 2)"},
        {"teska-no-such-tool-on-path", 2, "No such file or directory (os error 2)"},
        {not_executable, 13, "Permission denied (os error 13)"},
        {dir.file("a-directory"), 13, "Permission denied (os error 13)"},
        // Not handed to a shell: a tool must be a binary or start with "#!".
        {no_interpreter_line, 8, "Exec format error (os error 8)"},
    };
    for (const Case& c : cases) {
        // The error has to come from spawn itself. A child that started and then exited with a
        // code such as 127 would arrive as a Child and fail in spawn_error.
        const OsError error = spawn_error(Command{c.program, {}});
        EXPECT_EQ(error.code, c.code) << c.program;
        EXPECT_EQ(error.message, c.message) << c.program;
    }
}

TEST(SpawnFailure, NulByteStartsNothing) {
    TempDir dir;
    const std::string marker = dir.file("started");
    const std::string script = dir.write_script("tool", "touch '" + marker + "'\n");
    // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string
    // would stop at "a".
    const OsError in_argument = spawn_error(Command{script, {"ok", std::string("a\0b", 3)}});
    // No system call failed, so there is no errno to report: code stays 0 and `refusal` says which
    // part held the NUL.
    EXPECT_EQ(in_argument.code, 0);
    EXPECT_EQ(in_argument.refusal, OsError::Refusal::NulInArgument);
    EXPECT_EQ(cli::start_error_text(in_argument), "参数含有 NUL 字符，无法启动");
    // Read as a C string, this path ends at the NUL and names the existing script. A start that
    // overlooked the NUL would run it and leave the marker behind.
    const OsError in_program = spawn_error(Command{script + std::string("\0x", 2), {}});
    EXPECT_EQ(in_program.code, 0);
    EXPECT_EQ(in_program.refusal, OsError::Refusal::NulInProgram);
    EXPECT_EQ(cli::start_error_text(in_program), "程序路径含有 NUL 字符，无法启动");
    EXPECT_FALSE(teska::testing::file_exists(marker));
}

TEST(PathSearch, FindsBareNameAndSkipsUnexecutableCandidates) {
    TempDir dir;
    // The first directory holds a same-named file without execute permission,
    // which the search passes over, as execvp does.
    dir.write("first/teska-standin", "#!/bin/sh\nexit 9\n", 0644);
    // For a "#!" script $0 is the path that was executed, so the first printed line shows which
    // candidate the search took. printf repeats its format for each argument, which makes the
    // empty one visible as "[]".
    const std::string tool =
        dir.write_script("second/teska-standin", "printf '[%s]\\n' \"$0\" \"$@\"\n");
    const Environment environment =
        with_path(dir.file("first") + ":" + dir.file("second") + ":/usr/bin:/bin");
    // The third field, empty here, lists descriptors to hand over; the fourth is the environment,
    // whose PATH steers the search as well as reaching the child.
    const Collected run = collect_ok(Command{"teska-standin", {"a", "b c", ""}, {}, environment});
    EXPECT_EQ(run.status, (ExitStatus{false, 0}));
    EXPECT_EQ(run.out, "[" + tool + "]\n[a]\n[b c]\n[]\n");
    EXPECT_EQ(run.err, "");
}

TEST(PathSearch, OnlyUnexecutableCandidateGivesPermissionDenied) {
    TempDir dir;
    dir.write("bin/teska-standin", "#!/bin/sh\nexit 0\n", 0644);
    // PATH holds this one directory, so the search ends with nothing but a file it may not run.
    // That must be told apart from finding nothing, which would be error 2.
    const OsError error = spawn_error(Command{"teska-standin", {}, {}, with_path(dir.file("bin"))});
    EXPECT_EQ(error.message, "Permission denied (os error 13)");
}

// The program is given by its full path, as the environment passed here has no PATH. env prints
// entries in the order it received them, so the comparison covers order as well as content.
TEST(CommandEnvironment, IsTheWholeEnvironmentOfTheChild) {
    // Nothing of the worker's own environment comes along, and an entry is
    // passed on byte for byte.
    const Collected run =
        collect_ok(Command{"/usr/bin/env", {}, {}, Environment{"ONLY=1", "B=two  words="}});
    EXPECT_EQ(run.status, (ExitStatus{false, 0}));
    EXPECT_EQ(run.out, "ONLY=1\nB=two  words=\n");
}

TEST(ExitStatusReport, ExitCodeVersusSignal) {
    TempDir dir;
    struct Case {
        std::string body;
        ExitStatus status;
        std::string reported_code;
    };
    // The flag in ExitStatus says whether a signal ended the child; the number is then the signal,
    // otherwise the exit code. So "exit 1" gives {false, 1} and "Some(1)", while SIGKILL gives
    // {true, 9} and "None". $$ is the script's own pid.
    const std::vector<Case> cases = {
        {"exit 0", {false, 0}, "Some(0)"},          {"exit 1", {false, 1}, "Some(1)"},
        {"exit 255", {false, 255}, "Some(255)"},    {"kill -KILL $$", {true, SIGKILL}, "None"},
        {"kill -TERM $$", {true, SIGTERM}, "None"}, {"kill -SEGV $$", {true, SIGSEGV}, "None"},
    };
    for (const Case& c : cases) {
        const std::string script = dir.write_script("tool", c.body + "\n");
        const Collected run = collect_ok(Command{script, {}});
        EXPECT_EQ(run.status, c.status) << c.body;
        EXPECT_EQ(run.status.reported_code(), c.reported_code) << c.body;
        EXPECT_EQ(run.status.success(), c.body == "exit 0") << c.body;
    }
}

TEST(RunCollect, StreamsPerMode) {
    TempDir dir;
    // A non-zero exit is not a failure of run_collect: status 4 must come back inside Collected in
    // each of the four mode pairs.
    const std::string script =
        dir.write_script("tool", "echo out-line\necho err-line >&2\nexit 4\n");
    struct Case {
        OutputMode output;
        ErrorMode error;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {OutputMode::Collect, ErrorMode::Collect, "out-line\n", "err-line\n"},
        {OutputMode::Null, ErrorMode::Collect, "", "err-line\n"},
        {OutputMode::Collect, ErrorMode::Drop, "out-line\n", ""},
        {OutputMode::Null, ErrorMode::Drop, "", ""},
    };
    for (const Case& c : cases) {
        auto result = run_collect(Command{script, {}}, InputMode::Empty, c.output, c.error);
        // The message is evaluated only when the assertion fails, so std::get<OsError> is reached
        // only when the variant holds one.
        ASSERT_TRUE(std::holds_alternative<Collected>(result)) << std::get<OsError>(result).message;
        const Collected& run = std::get<Collected>(result);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, (ExitStatus{false, 4}));
    }
}

TEST(RunCollect, DrainsTenMegabytesOnEachStreamWithoutStalling) {
    TempDir dir;
    // 10485760 bytes, far more than a pipe holds (64 KiB by default on Linux), so the child blocks
    // in the middle of either stream unless someone keeps reading it.
    constexpr std::size_t SIZE = 10 * 1024 * 1024;
    // Standard error first: a reader that waited for the end of standard
    // output before touching standard error would never see either end.
    const std::string script = dir.write_script(
        "tool", "head -c " + std::to_string(SIZE) + " /dev/zero | tr '\\0' e >&2\n" + "head -c " +
                    std::to_string(SIZE) + " /dev/zero | tr '\\0' o\n");
    const Collected run = collect_ok(Command{script, {}});
    EXPECT_EQ(run.status, (ExitStatus{false, 0}));
    EXPECT_EQ(run.out.size(), SIZE);
    // Each stream carries its own letter, so a byte that strayed from the other one, or a NUL left
    // by a badly filled buffer, would be found here.
    EXPECT_EQ(run.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(run.err.size(), SIZE);
    EXPECT_EQ(run.err.find_first_not_of('e'), std::string::npos);
}

TEST(RunCollect, StandardInputPerMode) {
    TempDir dir;
    const std::string script = dir.write_script("tool", "cat\necho end\n");
    // cat must meet the end of its input at once; a child left on the worker's own standard input
    // could wait there for good.
    EXPECT_EQ(collect_ok(Command{script, {}}, InputMode::Empty).out, "end\n");

    // Inherit: the child reads what the worker's own standard input holds.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The 11 bytes fit in the pipe's buffer, so writing before there is a reader does not block.
    // Closing the write end afterwards lets cat see the end of input.
    ASSERT_EQ(::write(fds[1], "host-input\n", 11), 11);
    ::close(fds[1]);
    // dup2 below replaces descriptor 0 for the whole process, so the original is kept here to be
    // put back for later tests.
    const int saved_stdin = ::dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin, 0);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    const Collected inherited = collect_ok(Command{script, {}}, InputMode::Inherit);
    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    EXPECT_EQ(inherited.out, "host-input\nend\n");
}

TEST(ChildEnvironment, SignalDispositionsAndMaskAreDefault) {
    TempDir dir;
    // The worker ignores SIGPIPE; an ignored signal and the mask survive exec.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe;
    struct sigaction old_usr1;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ::sigaction(SIGUSR1, &ignore, &old_usr1);
    sigset_t blocked;
    // The old mask and both old actions are restored before the first check, so a failed
    // comparison leaves nothing changed for later tests.
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &blocked, &old_mask);

    // exec puts grep in the shell's place, so /proc/self/status shows the mask and ignored signals
    // that came down through both execs.
    const std::string script =
        dir.write_script("tool", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status\n");
    const Collected run = collect_ok(Command{script, {}});

    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);

    // Each field is a hexadecimal bit mask in which signal n is bit n-1. An ignored SIGPIPE (13)
    // that got through would set bit 12 and show as 0000000000001000.
    EXPECT_EQ(run.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(run.err, "");
}

TEST(ChildEnvironment, InheritsOnlyTheStandardStreams) {
    TempDir dir;
    // A descriptor someone opened without close-on-exec must not reach the
    // child either.
    const int leaky = ::dup(STDERR_FILENO);
    ASSERT_GE(leaky, 0);
    // `ls` itself holds the directory it lists open as descriptor 3.
    const std::string script = dir.write_script("tool", "exec ls /proc/self/fd\n");
    const Collected collected = collect_ok(Command{script, {}});
    // The listing is discarded here, so empty error text and status 0 stand in for it: ls must
    // still find a standard output it can write to.
    const Collected discarded =
        collect_ok(Command{script, {}}, InputMode::Inherit, OutputMode::Null);
    ::close(leaky);
    EXPECT_EQ(collected.out, "0\n1\n2\n3\n");
    EXPECT_EQ(collected.err, "");
    EXPECT_EQ(discarded.err, "");
    EXPECT_EQ(discarded.status, (ExitStatus{false, 0}));
}

TEST(ChildEnvironment, HandedDescriptorsArriveFromThreeUpAndNothingElse) {
    TempDir dir;
    const std::string file = dir.write("file.txt", "FILE");
    // Both are opened close-on-exec, so they reach the child only because the command lists them.
    const int file_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(file_fd, 0);
    ASSERT_GE(dir_fd, 0);
    // $1 names the file, $2 the directory; `ls` holds the directory it lists
    // open as the next descriptor.
    const std::string script =
        dir.write_script("tool", "cat \"$1\"; cat \"$2/file.txt\"; exec ls /proc/self/fd\n");
    // The index passed to handed_descriptor_path is a place in the command's list, not a
    // descriptor number, so in both commands $1 is the file. The swapped list matters when the
    // parent's numbers overlap the child's: if they are 3 and 4, the second command needs 4 moved
    // to 3 and 3 to 4, and copying one straight over the other would lose it.
    const std::vector<Command> commands = {
        {script, {handed_descriptor_path(0), handed_descriptor_path(1)}, {file_fd, dir_fd}},
        {script, {handed_descriptor_path(1), handed_descriptor_path(0)}, {dir_fd, file_fd}},
    };
    for (const Command& command : commands) {
        const Collected collected = collect_ok(command);
        // "FILE" comes once by the file's descriptor and once through the directory's. It has no
        // newline, so the listing follows directly: 0 to 2, the two handed over as 3 and 4, and 5
        // held by ls.
        EXPECT_EQ(collected.out, "FILEFILE0\n1\n2\n3\n4\n5\n") << command.args[0];
        EXPECT_EQ(collected.err, "") << command.args[0];
    }
    ::close(file_fd);
    ::close(dir_fd);
}

TEST(ChildEnvironment, ChildGetsSigtermWhenItsParentDies) {
    TempDir dir;
    const std::string script = dir.write_script("tool", "exec sleep 60\n");
    // intermediate: becomes the reaper of orphans, starts `spawner`, which
    // starts the tool and dies at once; the orphaned tool must then get
    // SIGTERM and be collected by intermediate, which reports by exit code.
    // A tool that missed the signal ends its sleep with status 0.
    const pid_t intermediate = ::fork();
    ASSERT_GE(intermediate, 0);
    // A gtest failure recorded in a forked copy would not reach the parent, so each step has its
    // own exit code. _exit also keeps the copy from running exit handlers and flushing buffers
    // inherited from the test process.
    if (intermediate == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(10);
        const pid_t spawner = ::fork();
        if (spawner < 0) ::_exit(11);
        if (spawner == 0) {
            auto spawned = spawn(Command{script, {}}, InputMode::Empty, OutputMode::Null);
            if (!std::holds_alternative<Child>(spawned)) ::_exit(12);
            // The tool's pid is known only in this process, so it goes through the pipe to
            // intermediate, which needs it to wait for the tool.
            const pid_t tool = std::get<Child>(spawned).pid();
            if (::write(fds[1], &tool, sizeof tool) != sizeof tool) ::_exit(13);
            ::_exit(0);  // without the destructor, which would kill the tool
        }
        pid_t tool = 0;
        if (::read(fds[0], &tool, sizeof tool) != sizeof tool) ::_exit(14);
        int status = 0;
        ::waitpid(spawner, &status, 0);
        // The tool was started by spawner, so waiting for it works only once spawner is dead and
        // intermediate, as subreaper, has inherited it. That is why spawner is collected first;
        // otherwise waitpid would fail with ECHILD.
        if (::waitpid(tool, &status, 0) != tool) ::_exit(15);
        ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 16);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(intermediate, &status, 0), intermediate);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-15: setup failed, 16: the tool was not ended by "
                                         "SIGTERM when its parent died";
}

TEST(ChildLifetime, ReadReturnsDataThenEndOfStream) {
    TempDir dir;
    const std::string script = dir.write_script("tool", "echo one\necho two >&2\nexit 0\n");
    auto spawned = spawn(Command{script, {}}, InputMode::Empty, OutputMode::Null);
    ASSERT_TRUE(std::holds_alternative<Child>(spawned));
    Child& child = std::get<Child>(spawned);
    // OutputMode::Null makes no pipe for standard output, so "one" goes nowhere and standard error
    // is the one stream to read.
    EXPECT_FALSE(child.stdout_pipe().valid());
    EXPECT_EQ(read_to_end(child, child.stderr_pipe()), "two\n");
    EXPECT_EQ(wait_ok(child), (ExitStatus{false, 0}));
    EXPECT_FALSE(child.running());
}

TEST(ChildLifetime, TerminateEscalatesToSigkillForAChildIgnoringSigterm) {
    TempDir dir;
    // An ignored signal stays ignored across exec, so sleep ignores SIGTERM too. "ready" is
    // printed after the trap is set, so waiting for it keeps terminate from striking before the
    // trap works.
    const std::string script =
        dir.write_script("tool", "trap '' TERM\necho ready >&2\nexec sleep 60\n");
    auto spawned = spawn(Command{script, {}}, InputMode::Empty, OutputMode::Null);
    ASSERT_TRUE(std::holds_alternative<Child>(spawned));
    Child& child = std::get<Child>(spawned);
    read_until(child, child.stderr_pipe(), "ready");
    child.terminate();
    // The pipe stays open while the child lives, so reading ends only after
    // the SIGKILL that follows the ignored SIGTERM.
    EXPECT_EQ(read_to_end(child, child.stderr_pipe()), "");
    EXPECT_EQ(wait_ok(child), (ExitStatus{true, SIGKILL}));
}

TEST(ChildLifetime, TerminateEndsAnOrdinaryChildWithSigterm) {
    TempDir dir;
    const std::string script = dir.write_script("tool", "echo ready >&2\nexec sleep 60\n");
    auto spawned = spawn(Command{script, {}}, InputMode::Empty, OutputMode::Null);
    ASSERT_TRUE(std::holds_alternative<Child>(spawned));
    Child& child = std::get<Child>(spawned);
    read_until(child, child.stderr_pipe(), "ready");
    child.terminate();
    // An ordinary child must end by the first signal; SIGKILL here would mean that terminate had
    // not given SIGTERM time to act.
    EXPECT_EQ(wait_ok(child), (ExitStatus{true, SIGTERM}));
}

TEST(ChildLifetime, DroppedChildIsKilledAndCollected) {
    TempDir dir;
    const std::string script = dir.write_script("tool", "exec sleep 60\n");
    pid_t pid = 0;
    {
        auto spawned = spawn(Command{script, {}}, InputMode::Empty, OutputMode::Null);
        ASSERT_TRUE(std::holds_alternative<Child>(spawned));
        Child moved = std::move(std::get<Child>(spawned));
        pid = moved.pid();
        // The moved-from Child must have let go of the process, or two objects would claim the
        // same pid when the block ends.
        EXPECT_FALSE(std::get<Child>(spawned).running());
        EXPECT_TRUE(moved.running());
    }
    // Collected already: no such child remains to wait for.
    const pid_t waited = ::waitpid(pid, nullptr, WNOHANG);
    // Saved at once, before the checks below can make calls that change errno. With WNOHANG, a
    // child still running would give 0 and an uncollected one its pid, so -1 with ECHILD rules out
    // both.
    const int wait_error = errno;
    EXPECT_EQ(waited, -1);
    EXPECT_EQ(wait_error, ECHILD);
}

}  // namespace
}  // namespace teska::platform
