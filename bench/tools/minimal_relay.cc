// A second reference for the progress-latency benchmark: the least a relay
// can do. It starts the program named by its arguments with standard error on
// a pipe and, for every line that begins with "frame=", writes one event-like
// JSON line to standard output with one write(2), after poll(2) and read(2)
// exactly as the worker does. It has the worker's two hops (encoder -> relay ->
// host) and none of its work, so it shows what the machine's scheduling alone
// costs on that path; the difference to the worker is the worker's own.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_tools.h"

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: minimal_relay PROGRAM [ARG...]\n");
        return 2;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 2;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, argv[1], &actions, nullptr, argv + 1, environ); rc != 0) {
        std::fprintf(stderr, "minimal_relay: %s: %s\n", argv[1], std::strerror(rc));
        return 2;
    }
    close(fds[1]);

    std::string pending;
    char buffer[8192];
    unsigned long seq = 0;
    for (;;) {
        pollfd ready{fds[0], POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR) break;
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t begin = 0;
        for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos;
             begin = end + 1) {
            if (pending.compare(begin, 6, "frame=") != 0) continue;
            std::string frame = pending.substr(begin + 6, end - begin - 6);
            bench::write_all(1, "{\"attempt\":1,\"frames_done\":" + frame +
                                    ",\"frames_total\":null,\"render_id\":\"relay\",\"seq\":" +
                                    std::to_string(++seq) +
                                    ",\"stage\":\"render\",\"type\":\"progress\"}\n");
        }
        pending.erase(0, begin);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bench::write_all(1, "{\"type\":\"done\"}\n");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
