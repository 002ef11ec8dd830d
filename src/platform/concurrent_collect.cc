/*
 * Runs commands as child processes from one loop, up to a limit at once, and returns their results
 * in input order. Each round fills the free slots, polls the pipes of the running children
 * together, reads what is ready and then waits for the children whose two pipes have both closed.
 * Results are stored by command index, so the order in which children end does not matter. A
 * cancel signal leaves the loop, and a final pass gives an error to commands that have no result.
 */
#include "platform/concurrent_collect.h"

#include <errno.h>
#include <poll.h>

#include <optional>
#include <string>

#include "platform/cancellation.h"

namespace teska::platform {

namespace {

constexpr char NOT_RUN[] = "未运行：渲染已取消";
constexpr unsigned long READ_CHUNK = 64 * 1024;

struct Running {
    std::size_t index = 0;
    Child child;
    std::string out;
};

}  // namespace

bool wait_for_any(std::vector<pollfd>& fds) {
    fds.push_back(pollfd{cancel_wakeup_fd(), POLLIN, 0});
    int ready = 0;
    do {
        ready = ::poll(fds.data(), fds.size(), -1);
    } while (ready < 0 && errno == EINTR && cancel_signal() == 0);
    fds.pop_back();
    // EINTR gets here only after a cancel signal; it counts as success, so the caller loops round
    // and sees the signal itself.
    return ready >= 0 || errno == EINTR;
}

std::vector<std::variant<Collected, OsError>> run_collect_concurrently(
    const std::vector<Command>& commands, unsigned jobs) {
    std::vector<std::optional<std::variant<Collected, OsError>>> results(commands.size());
    std::vector<Running> running;
    std::size_t next = 0;
    // With zero slots nothing would start, and the loop would leave at once with no command run.
    if (jobs == 0) jobs = 1;
    char buffer[READ_CHUNK];

    for (;;) {
        while (cancel_signal() == 0 && next < commands.size() && running.size() < jobs) {
            auto spawned = spawn(commands[next], InputMode::Empty, OutputMode::Collect);
            if (auto* error = std::get_if<OsError>(&spawned)) {
                results[next] = std::move(*error);
            } else {
                running.push_back(Running{next, std::move(std::get<Child>(spawned)), {}});
            }
            ++next;
        }
        if (running.empty()) break;
        if (cancel_signal() != 0) {
            // Child::wait forwards the signal and sees each child to its end.
            for (Running& r : running) {
                r.child.stdout_pipe().reset();
                r.child.stderr_pipe().reset();
                (void)r.child.wait();
            }
            break;
        }

        std::vector<pollfd> fds;
        for (Running& r : running) {
            for (UniqueFd* pipe : {&r.child.stdout_pipe(), &r.child.stderr_pipe()}) {
                // A closed pipe keeps its place as -1, which poll ignores, so child i stays at
                // entries 2 * i and 2 * i + 1: the third child has 4 and 5.
                fds.push_back(pollfd{pipe->valid() ? pipe->get() : -1, POLLIN, 0});
            }
        }
        if (!wait_for_any(fds)) {
            int error = errno;
            for (Running& r : running) results[r.index] = OsError::from_errno(error);
            break;
        }
        for (std::size_t i = 0; i < running.size(); ++i) {
            Running& r = running[i];
            UniqueFd* pipes[] = {&r.child.stdout_pipe(), &r.child.stderr_pipe()};
            for (int p = 0; p < 2; ++p) {
                if (fds[2 * i + p].revents == 0 || !pipes[p]->valid()) continue;
                long got = read_retrying(pipes[p]->get(), buffer, sizeof buffer);
                // Standard error is read too, then dropped, so that a child cannot block on a full
                // pipe.
                if (got <= 0) {
                    pipes[p]->reset();
                } else if (p == 0) {
                    r.out.append(buffer, static_cast<std::size_t>(got));
                }
            }
        }
        // Backwards, so that an erase moves only children already looked at.
        for (std::size_t i = running.size(); i-- > 0;) {
            Running& r = running[i];
            if (r.child.stdout_pipe().valid() || r.child.stderr_pipe().valid()) continue;
            auto status = r.child.wait();
            if (auto* error = std::get_if<OsError>(&status)) {
                results[r.index] = std::move(*error);
            } else {
                results[r.index] = Collected{std::get<ExitStatus>(status), std::move(r.out), {}};
            }
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    std::vector<std::variant<Collected, OsError>> ordered;
    ordered.reserve(results.size());
    for (auto& result : results) {
        ordered.push_back(result ? std::move(*result) : OsError::without_code(NOT_RUN));
    }
    return ordered;
}

}  // namespace teska::platform
