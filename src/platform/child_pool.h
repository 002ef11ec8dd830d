#pragma once

#include <poll.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/process.h"

namespace teska::platform {

// How a child ended, or why it has no end to tell.
struct ChildEnd {
    enum class Kind {
        Exited,      // it ended by itself with exit code `code`
        Signaled,    // signal `code` ended it
        NotStarted,  // it could not be started; `error` says why
        NotRun,      // a cancel signal came before it was started
        WaitFailed,  // it was started, but the system could not report its end (`error`)
    };

    Kind kind = Kind::NotRun;
    int code = 0;
    OsError error;

    static ChildEnd from_status(const ExitStatus& status) {
        return ChildEnd{status.signaled ? Kind::Signaled : Kind::Exited, status.code, {}};
    }

    // It ran and its end is known, so its output is all that it wrote.
    bool ran() const { return kind == Kind::Exited || kind == Kind::Signaled; }
    // It ran to a normal end: exit code 0.
    bool success() const { return kind == Kind::Exited && code == 0; }
    // The end as an exit status; meaningful only when ran().
    ExitStatus status() const { return ExitStatus{kind == Kind::Signaled, code}; }
};

// What a fed child's standard input is given next (see PoolJob::feed).
enum class Feed {
    More,   // what was appended now (perhaps nothing yet); ask again once it is written
    Ended,  // what was appended is the last: the input ends after it
};

// What a child of a pool is started with.
struct PoolJob {
    Command command;
    // With InputMode::Pipe the child's standard input is fed from `feed`.
    InputMode input = InputMode::Empty;
    OutputMode output = OutputMode::Collect;
    // Standard error kept whole (Collect) or read and dropped (Drop); with
    // `watch_error` set, every piece read is handed to it instead, as it
    // arrives, and nothing is kept.
    ErrorMode error = ErrorMode::Drop;
    std::function<void(std::string_view)> watch_error;
    // Asked, before each wait, for more of the input whenever everything it
    // gave has been written: it appends the next bytes (as many as it likes
    // to hold in memory) to its argument. Writing waits for room in the pipe
    // with the other pipes, so no child stalls the others. (A write that
    // fails with EPIPE ends the feeding: the worker ignores SIGPIPE.) Once
    // the child
    // no longer reads (it closed its input or ended) or is being terminated,
    // the input is closed and `feed` is not asked again.
    std::function<Feed(std::string&)> feed;
};

// A child of the pool after its end.
struct Finished {
    std::size_t tag = 0;  // as given to ChildPool::start
    ChildEnd end;
    std::string out;       // standard output, when collected
    std::string err;       // standard error, when collected
    bool out_cut = false;  // `out` holds only the first MAX_COLLECTED_OUTPUT bytes
    // Of a fed input: what its feed gave that the child had not read when it
    // ended (still in the pipe, or not written yet).
    std::size_t unread_input = 0;
};

// Several children at once, with one loop that reads all of their pipes and
// one queue of those that have ended. Each child is a Child, under its rules:
// a cancel signal is forwarded to every one; once one is being terminated it
// gets SIGKILL if it is still there 5 s later; and once such a child has
// ended, what is left in its pipes is read and the pipes are given up, even
// if a process it started still holds them open.
//
// A child is finished when both of its pipes are at their end (or given up)
// and it has been waited for. Dropping the pool kills and reaps every child
// still in it.
class ChildPool {
  public:
    ChildPool() = default;
    ChildPool(const ChildPool&) = delete;
    ChildPool& operator=(const ChildPool&) = delete;
    ~ChildPool();

    // Starts a child that its Finished will name by `tag`. False when it
    // could not be started: its Finished (NotStarted) is queued at once.
    bool start(std::size_t tag, PoolJob job);

    std::size_t running() const { return running_.size(); }

    // Waits until output of a running child was read, a child finished or a
    // cancel signal arrived, and deals with all that is ready. Returns at
    // once when no child runs. An error when poll itself fails; the children
    // are left as they are.
    std::optional<OsError> work();

    // The child that finished first among those not taken yet.
    std::optional<Finished> next_finished();

    // Ends every running child: SIGTERM now, SIGKILL if it is still there
    // 5 s later. Their pipes are no longer read; each is waited for and
    // queued as finished.
    void terminate_all();

  private:
    struct Member {
        std::size_t tag = 0;
        Child child;
        ErrorMode error = ErrorMode::Drop;
        std::function<void(std::string_view)> watch_error;
        std::function<Feed(std::string&)> feed;
        std::string pending;  // of the input, not written yet
        std::size_t written = 0;
        bool feed_ended = false;
        std::string out;
        std::string err;
        bool out_cut = false;
    };

    bool read_ready(Member& member, const pollfd* fds);
    bool refill(Member& member);
    bool write_ready(Member& member, const pollfd& fd);
    void finish(Member& member);

    std::vector<Member> running_;
    std::deque<Finished> finished_;
};

// Runs every command as run_collect(command, InputMode::Empty,
// OutputMode::Collect, ErrorMode::Drop) would, at most `jobs` at a time,
// and gives each one's Finished in the order of `commands` (the tag is the
// index). Once a cancel signal has arrived nothing more is started (those
// are NotRun) and the running children are seen to their end as cancelled.
std::vector<Finished> run_all_collecting(const std::vector<Command>& commands, unsigned jobs);

}  // namespace teska::platform
