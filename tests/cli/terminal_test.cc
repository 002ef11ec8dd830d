// A person who starts the worker at a terminal: standard input is a
// pseudo-terminal, the manifest is typed and ended with Ctrl-D.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/harness.h"

namespace teska::testing {
namespace {

constexpr const char* MANIFEST = R"({"protocol":1,"render_id":"r","clips":[["c"]]})";

struct TerminalRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Reads what is there on each descriptor until both pipes are at their end;
// the terminal's echo is drained and dropped.
void drain(int master, int out, int err, TerminalRun& run) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool out_open = true;
    bool err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[3] = {{master, POLLIN, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
        if (::poll(fds, 3, 1000) < 0) return;
        char buffer[4096];
        if (fds[0].revents != 0 && ::read(master, buffer, sizeof buffer) <= 0) fds[0].fd = -1;
        for (auto [index, text, open] :
             {std::tuple{1, &run.out, &out_open}, std::tuple{2, &run.err, &err_open}}) {
            if (!*open || fds[index].revents == 0) continue;
            ssize_t n = ::read(fds[index].fd, buffer, sizeof buffer);
            if (n <= 0) {
                *open = false;
            } else {
                text->append(buffer, static_cast<std::size_t>(n));
            }
        }
        if (fds[0].fd == -1) master = -1;
    }
}

// Runs the worker without arguments, standard input on a new pseudo-terminal
// and the two output streams on pipes; types `typed` into the terminal.
TerminalRun run_at_terminal(const std::string& typed) {
    TerminalRun run;
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
    std::string slave_name = ::ptsname(master);
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
    std::string worker = worker_path();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int slave = ::open(slave_name.c_str(), O_RDWR);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execl(worker.c_str(), worker.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // A line, then Ctrl-D at the start of the next one: the end of input.
    std::string keys = typed + "\n\x04";
    (void)::write(master, keys.data(), keys.size());
    drain(master, out[0], err[0], run);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(master);
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

TEST(TerminalTest, AManifestTypedAtATerminalGetsOneHintLineAndTheSameEvents) {
    RunResult piped = run_worker({.input = MANIFEST});
    ASSERT_EQ(piped.code, 0) << piped.describe();
    ASSERT_EQ(piped.err, "") << piped.describe();

    TerminalRun typed = run_at_terminal(MANIFEST);
    EXPECT_EQ(typed.code, 0) << typed.err;
    EXPECT_EQ(typed.err,
              "teska-media: reading a JSON render manifest from standard input (end it with "
              "Ctrl-D; --help for usage)\n");
    // The terminal adds the line feed it was typed with, which is white space.
    EXPECT_EQ(typed.out, piped.out);
}

}  // namespace
}  // namespace teska::testing
