#include "platform/child_pool.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/cancellation.h"

namespace teska::platform {

namespace {

// Per child in the poll set: standard output, standard error, its end, its
// fed input.
constexpr std::size_t FDS_PER_CHILD = 4;

}  // namespace

ChildPool::~ChildPool() = default;

bool ChildPool::start(std::size_t tag, PoolJob job) {
    auto spawned = spawn(job.command, job.input, job.output);
    if (auto* error = std::get_if<OsError>(&spawned)) {
        finished_.push_back(
            Finished{tag, ChildEnd{ChildEnd::Kind::NotStarted, 0, *error}, {}, {}, false, 0});
        return false;
    }
    Member member;
    member.tag = tag;
    member.child = std::move(std::get<Child>(spawned));
    member.error = job.error;
    member.watch_error = std::move(job.watch_error);
    member.feed = std::move(job.feed);
    // Without a feed a piped input has nothing to give.
    if (!member.feed) member.child.stdin_.reset();
    running_.push_back(std::move(member));
    return true;
}

std::optional<OsError> ChildPool::work() {
    const bool cancelled_before = cancelled();
    std::vector<pollfd> fds;
    while (!running_.empty()) {
        fds.clear();
        int timeout = -1;
        bool watch_cancel = false;
        bool fed = false;
        for (Member& member : running_) {
            Child& child = member.child;
            child.tend();
            watch_cancel = watch_cancel || !child.terminating_;
            fed = refill(member) || fed;
            for (UniqueFd* pipe : {&child.stdout_, &child.stderr_}) {
                fds.push_back(pollfd{pipe->valid() ? pipe->get() : -1, POLLIN, 0});
            }
            fds.push_back(pollfd{child.end_fd(), POLLIN, 0});
            // Room in the pipe matters only while something waits to be written.
            const bool writing = child.stdin_.valid() && member.written < member.pending.size();
            fds.push_back(pollfd{writing ? child.stdin_.get() : -1, POLLOUT, 0});
            const int own = child.poll_timeout_ms();
            if (own >= 0) timeout = timeout < 0 ? own : std::min(timeout, own);
        }
        // The signal has been forwarded above; the caller decides what else
        // it means.
        if (!cancelled_before && cancelled()) return std::nullopt;
        // An input that ended is news for the caller.
        if (fed) return std::nullopt;
        if (watch_cancel) fds.push_back(pollfd{cancel_wakeup_fd(), POLLIN, 0});

        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return OsError::from_errno(errno);
        }
        bool progressed = false;
        for (std::size_t i = 0; i < running_.size(); ++i) {
            progressed = read_ready(running_[i], &fds[FDS_PER_CHILD * i]) || progressed;
            write_ready(running_[i], fds[FDS_PER_CHILD * i + 3]);
        }
        for (std::size_t i = 0; i < running_.size();) {
            Child& child = running_[i].child;
            if (child.stdout_.valid() || child.stderr_.valid()) {
                ++i;
                continue;
            }
            finish(running_[i]);
            running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
            progressed = true;
        }
        if (progressed) return std::nullopt;
    }
    return std::nullopt;
}

bool ChildPool::read_ready(Member& member, const pollfd* fds) {
    char buffer[PIPE_READ_SIZE];
    Child& child = member.child;
    bool any = false;
    UniqueFd* pipes[] = {&child.stdout_, &child.stderr_};
    for (int p = 0; p < 2; ++p) {
        if (fds[p].revents == 0 || !pipes[p]->valid()) continue;
        any = true;
        const long got = read_retrying(pipes[p]->get(), buffer, sizeof buffer);
        if (got <= 0) {
            pipes[p]->reset();
            continue;
        }
        const std::string_view bytes(buffer, static_cast<std::size_t>(got));
        if (p == 0) {
            if (!append_collected(member.out, bytes)) member.out_cut = true;
        } else if (member.watch_error) {
            member.watch_error(bytes);
        } else if (member.error == ErrorMode::Collect) {
            member.err.append(bytes);
        }
    }
    // Ended after a termination with nothing more waiting: a process it
    // started may hold the pipes open, but they are of no more use.
    if (!any && child.abandoned()) {
        child.stdout_.reset();
        child.stderr_.reset();
        return true;
    }
    return any;
}

// Asks the feed for more once all it gave is written, and closes the input
// when it has ended, the child no longer reads it or the child is being
// terminated. True when the input was closed now.
bool ChildPool::refill(Member& member) {
    UniqueFd& input = member.child.stdin_;
    if (!input.valid()) return false;
    if (member.child.terminating_) {
        input.reset();
        return true;
    }
    if (member.written < member.pending.size()) return false;
    member.pending.clear();
    member.written = 0;
    if (!member.feed_ended && member.feed(member.pending) == Feed::Ended) member.feed_ended = true;
    if (member.feed_ended && member.pending.empty()) {
        input.reset();
        return true;
    }
    return false;
}

// Writes what the pipe has room for. A reader that has gone (EPIPE: the
// child closed its input or ended) gets nothing more; how it ended tells
// the rest.
bool ChildPool::write_ready(Member& member, const pollfd& fd) {
    UniqueFd& input = member.child.stdin_;
    if (fd.revents == 0 || !input.valid() || member.written == member.pending.size()) return false;
    const std::string_view rest = std::string_view(member.pending).substr(member.written);
    const long put = ::write(input.get(), rest.data(), std::min(rest.size(), PIPE_READ_SIZE));
    if (put > 0) {
        member.written += static_cast<std::size_t>(put);
        return true;
    }
    if (put < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    member.pending.clear();
    member.written = 0;
    input.reset();
    return true;
}

void ChildPool::finish(Member& member) {
    std::size_t unread = 0;
    if (member.child.stdin_reader_.valid()) {
        int waiting = 0;
        if (::ioctl(member.child.stdin_reader_.get(), FIONREAD, &waiting) == 0 && waiting > 0) {
            unread = static_cast<std::size_t>(waiting);
        }
        member.child.stdin_reader_.reset();
    }
    // What the feed gave that never reached the pipe was not taken either.
    unread += member.pending.size() - member.written;
    member.child.stdin_.reset();
    member.child.stdout_.reset();
    member.child.stderr_.reset();
    Finished finished{member.tag,     {},    std::move(member.out), std::move(member.err),
                      member.out_cut, unread};
    auto waited = member.child.wait();
    if (auto* error = std::get_if<OsError>(&waited)) {
        finished.end = ChildEnd{ChildEnd::Kind::WaitFailed, 0, std::move(*error)};
    } else {
        finished.end = ChildEnd::from_status(std::get<ExitStatus>(waited));
    }
    finished_.push_back(std::move(finished));
}

std::optional<Finished> ChildPool::next_finished() {
    if (finished_.empty()) return std::nullopt;
    Finished first = std::move(finished_.front());
    finished_.pop_front();
    return first;
}

void ChildPool::terminate_all() {
    for (Member& member : running_) member.child.terminate();
    for (Member& member : running_) finish(member);
    running_.clear();
}

std::vector<Finished> run_all_collecting(const std::vector<Command>& commands, unsigned jobs) {
    std::vector<Finished> results(commands.size());
    for (std::size_t i = 0; i < results.size(); ++i) results[i].tag = i;
    jobs = std::max(1U, jobs);
    ChildPool pool;
    std::size_t next = 0;
    for (;;) {
        while (!cancelled() && next < commands.size() && pool.running() < jobs) {
            pool.start(next, PoolJob{commands[next],
                                     InputMode::Empty,
                                     OutputMode::Collect,
                                     ErrorMode::Drop,
                                     {},
                                     {}});
            ++next;
        }
        while (auto finished = pool.next_finished()) results[finished->tag] = std::move(*finished);
        if (pool.running() == 0) return results;
        if (auto error = pool.work()) {
            // Their ends can no longer be told apart from the failure.
            pool.terminate_all();
            while (auto finished = pool.next_finished()) {
                finished->end = ChildEnd{ChildEnd::Kind::WaitFailed, 0, *error};
                results[finished->tag] = std::move(*finished);
            }
            return results;
        }
    }
}

}  // namespace teska::platform
