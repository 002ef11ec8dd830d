// Stands in for the encoder to measure it: runs BENCH_WRAP_REAL with our own
// arguments (streams inherited), waits for it with wait4 and appends one line
// to BENCH_WRAP_LOG:
//   maxrss_kib=<peak RSS of the real tool> wall_ns=<its run> argc=<N>
//   graph_bytes=<length of the -filter_complex value> args_bytes=<all argv>
//   threads=<peak thread count> fds=<peak open descriptors> killed=<0|1> status=<...>
// then ends the way the real tool ended, so the worker sees the same outcome.
// The wrapper is tiny, so the peak it leaves in the child at exec (see
// run_stats.cc) is far below any encoder figure.
//
// Threads and descriptors are sampled from /proc every 10 ms. With
// BENCH_WRAP_RSS_LIMIT_KIB set, a tool whose resident set passes that size is
// sent SIGKILL, as the kernel's out-of-memory killer would do on a machine of
// that size; the benchmark uses it to see the worker meet a memory limit
// without exhausting a shared machine.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_tools.h"

namespace {

using bench::now_ns;

struct Sample {
    long rss_kib = 0;
    long threads = 0;
    long fds = 0;
};

Sample sample(pid_t pid) {
    Sample result;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    if (FILE* status = std::fopen(path, "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            if (std::strncmp(line, "VmRSS:", 6) == 0) result.rss_kib = std::atol(line + 6);
            if (std::strncmp(line, "Threads:", 8) == 0) result.threads = std::atol(line + 8);
        }
        std::fclose(status);
    }
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    if (DIR* dir = opendir(path)) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++result.fds;
        }
        closedir(dir);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const char* real = std::getenv("BENCH_WRAP_REAL");
    const char* log_path = std::getenv("BENCH_WRAP_LOG");
    if (!real || !log_path) {
        std::fprintf(stderr, "rss_wrap: BENCH_WRAP_REAL and BENCH_WRAP_LOG must be set\n");
        return 127;
    }
    std::size_t graph_bytes = 0;
    std::size_t args_bytes = 0;
    for (int i = 1; i < argc; ++i) {
        args_bytes += std::strlen(argv[i]) + 1;
        if (std::strcmp(argv[i], "-filter_complex") == 0 && i + 1 < argc) {
            graph_bytes = std::strlen(argv[i + 1]);
        }
    }

    // SIGCHLD stays blocked here so that sigtimedwait wakes the sampling loop
    // the moment the tool ends, instead of up to one sampling period later.
    sigset_t chld;
    sigset_t previous;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &previous);
    long long start = now_ns();
    pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        argv[0] = const_cast<char*>(real);
        execv(real, argv);
        std::fprintf(stderr, "rss_wrap: %s: %s\n", real, std::strerror(errno));
        _exit(127);
    }
    const char* limit_text = std::getenv("BENCH_WRAP_RSS_LIMIT_KIB");
    const long limit_kib = limit_text ? std::atol(limit_text) : 0;
    int status = 0;
    rusage usage{};
    long peak_threads = 0;
    long peak_fds = 0;
    bool killed = false;
    for (;;) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return 127;
        Sample now = sample(pid);
        if (now.threads > peak_threads) peak_threads = now.threads;
        if (now.fds > peak_fds) peak_fds = now.fds;
        if (limit_kib > 0 && now.rss_kib > limit_kib && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        timespec pause{0, 10 * 1000 * 1000};
        sigtimedwait(&chld, nullptr, &pause);
    }
    long long wall = now_ns() - start;

    if (FILE* log = std::fopen(log_path, "a")) {
        std::fprintf(log,
                     "maxrss_kib=%ld wall_ns=%lld argc=%d graph_bytes=%zu "
                     "args_bytes=%zu threads=%ld fds=%ld killed=%d status=%s\n",
                     usage.ru_maxrss, wall, argc - 1, graph_bytes, args_bytes, peak_threads,
                     peak_fds, killed ? 1 : 0, bench::end_text(status).c_str());
        std::fclose(log);
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
