// Runs one command several times and prints, per run, its wall time, its peak
// resident memory and how it ended. The whole child process is measured: from
// just before posix_spawn to the return of wait4, whose rusage gives the
// child's own ru_maxrss.
//
// This program stays small on purpose. On exec Linux folds the peak of the
// address space being replaced into the new program's ru_maxrss, and with
// posix_spawn that space is ours, so our own peak is a floor under every
// figure we report. Nothing large is ever loaded here.
//
// Usage: run_stats [--runs N] [--stdin FILE | --stdin-pipe FILE] [--stdout FILE]
//                  [--stderr FILE] [--timeout SECONDS] -- PROGRAM [ARG...]
// --stdin-pipe feeds FILE through a pipe, as a host does: a feeder process
// forked after the program started writes the whole file into the pipe and
// closes it. Its time is inside the measured span; its memory is not.
// Output: one line per run, "<wall_ns> <maxrss_kib> <exit:N|signal:N|timeout>".

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_tools.h"

extern char** environ;

namespace {

using bench::now_ns;

struct Options {
    int runs = 1;
    std::string stdin_path;
    bool stdin_pipe = false;  // stdin_path is fed through a pipe
    std::string stdout_path;
    std::string stderr_path;     // empty: inherited
    double timeout_seconds = 0;  // 0: none
    std::vector<char*> argv;     // ends with a null pointer
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: run_stats [--runs N] [--stdin FILE | --stdin-pipe FILE] [--stdout FILE]"
                 " [--stderr FILE] [--timeout SECONDS] -- PROGRAM [ARG...]\n");
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    auto line = bench::parse_command_line(
        argc, argv, {"--runs", "--stdin", "--stdin-pipe", "--stdout", "--stderr", "--timeout"});
    if (!line) usage();
    Options options{
        .runs = std::atoi(line->value("--runs", "1").c_str()),
        .stdin_path = line->value("--stdin-pipe", line->value("--stdin", "/dev/null")),
        .stdin_pipe = !line->value("--stdin-pipe").empty(),
        .stdout_path = line->value("--stdout", "/dev/null"),
        .stderr_path = line->value("--stderr"),
        .timeout_seconds = std::atof(line->value("--timeout", "0").c_str()),
        .argv = std::move(line->program),
    };
    if (options.runs < 1) usage();
    if (options.stdin_pipe && !line->value("--stdin").empty()) usage();
    return options;
}

int open_or_die(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "run_stats: %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(2);
    }
    return fd;
}

// Forks a process that writes all of the file `path` into `pipe_write` in one
// write call's worth (the kernel moves it a pipe's capacity at a time, as for
// a host writing its manifest) and exits. The parent closes its copy.
pid_t start_feeder(const std::string& path, int pipe_read, int pipe_write) {
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("run_stats: fork");
        std::exit(2);
    }
    if (pid == 0) {
        close(pipe_read);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || fstat(fd, &info) != 0) _exit(1);
        const auto size = static_cast<std::size_t>(info.st_size);
        void* data = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) _exit(1);
        bool written =
            bench::write_all(pipe_write, std::string_view(static_cast<char*>(data), size));
        _exit(written ? 0 : 1);
    }
    close(pipe_write);
    return pid;
}

// Waits for `pid`, killing it when the timeout (if any) passes first.
// SIGCHLD is blocked by the caller, so sigtimedwait sees it.
bool wait_child(pid_t pid, double timeout_seconds, int* status, rusage* usage) {
    if (timeout_seconds > 0) {
        long long deadline = now_ns() + static_cast<long long>(timeout_seconds * 1e9);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        for (;;) {
            pid_t done = wait4(pid, status, WNOHANG, usage);
            if (done == pid) return true;
            long long left = deadline - now_ns();
            if (left <= 0) {
                kill(pid, SIGKILL);
                wait4(pid, status, 0, usage);
                return false;
            }
            timespec ts{static_cast<time_t>(left / 1000000000LL), left % 1000000000LL};
            sigtimedwait(&set, nullptr, &ts);
        }
    }
    while (wait4(pid, status, 0, usage) < 0) {
        if (errno != EINTR) {
            std::perror("run_stats: wait4");
            std::exit(2);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);

    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    for (int run = 0; run < options.runs; ++run) {
        // Files are opened before the clock starts: only the child is timed.
        int feed[2] = {-1, -1};
        if (options.stdin_pipe && pipe2(feed, O_CLOEXEC) != 0) {
            std::perror("run_stats: pipe");
            return 2;
        }
        int in = options.stdin_pipe ? feed[0] : open_or_die(options.stdin_path, O_RDONLY);
        int out = open_or_die(options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
        int err = options.stderr_path.empty()
                      ? -1
                      : open_or_die(options.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);

        long long start = now_ns();
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, options.argv[0], &actions, &attr, options.argv.data(), environ);
        if (rc != 0) {
            std::fprintf(stderr, "run_stats: %s: %s\n", options.argv[0], std::strerror(rc));
            return 2;
        }
        pid_t feeder = options.stdin_pipe ? start_feeder(options.stdin_path, feed[0], feed[1]) : -1;
        int status = 0;
        rusage usage{};
        bool finished = wait_child(pid, options.timeout_seconds, &status, &usage);
        long long wall = now_ns() - start;
        if (feeder > 0) {
            // A program that stopped reading early leaves the feeder to a broken pipe.
            while (waitpid(feeder, nullptr, 0) < 0 && errno == EINTR) {
            }
        }

        posix_spawn_file_actions_destroy(&actions);
        close(in);
        close(out);
        if (err >= 0) close(err);

        std::string how = finished ? bench::end_text(status) : "timeout";
        std::printf("%lld %ld %s\n", wall, usage.ru_maxrss, how.c_str());
        std::fflush(stdout);
    }
    posix_spawnattr_destroy(&attr);
    return 0;
}
