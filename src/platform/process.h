#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/environment.h"
#include "platform/fd.h"
#include "platform/os_error.h"

namespace teska::platform {

// A program and its arguments, each handed over as one argument with no shell
// in between. A program without a slash is searched for on PATH.
//
// `environment`, when given, is the whole environment the program gets, and
// its PATH (or the C library's default without one) is where the program is
// searched for; without it the program gets the worker's own.
//
// `descriptors` are the worker's own open files handed to the program: the
// i-th becomes the program's descriptor 3 + i, which it opens by the name
// handed_descriptor_path(i). On Linux that name reaches the file (or, for a
// directory, the names inside it) through the descriptor, never by the name
// the worker once opened, so nobody who renames things in a shared directory
// can change what the program opens.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::vector<int> descriptors{};
    std::optional<Environment> environment{};
};

// "/dev/fd/3" for slot 0, "/dev/fd/4" for slot 1, ...
std::string handed_descriptor_path(std::size_t slot);

// Pipe: a pipe whose write end (non-blocking) the caller gets through
// stdin_pipe(), so that it can feed the child while it runs. The worker keeps
// its read end too (stdin_reader()), to tell once the child has ended how
// much of what it was given it never read; the child still sees the end of
// its input once the write end is closed.
enum class InputMode { Empty, Inherit, Pipe };
enum class OutputMode { Collect, Null };
// What run_collect does with standard error (a child started by spawn always
// gets a pipe for it). Collect: keeps all of it. Drop: drains it while the
// child runs and keeps none, so a tool that floods it costs no memory.
enum class ErrorMode { Collect, Drop };

struct ExitStatus {
    bool signaled = false;
    int code = 0;  // the exit code, or the ending signal when `signaled`

    bool success() const { return !signaled && code == 0; }
    // The exit code as failure messages report a tool's end: "Some(N)" for
    // exit code N, "None" for an end by a signal.
    std::string reported_code() const;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Collected;

// How much of a child's pipe is read at a time.
inline constexpr unsigned long PIPE_READ_SIZE = 64 * 1024;

// A running child. Move-only; a child that is dropped without being waited
// for is killed and reaped, so no path leaves a zombie or a stray process.
//
// While it runs it is the worker's current child: a cancel signal (see
// cancellation.h) is forwarded to it, and once termination was asked for, the
// reading and waiting below send SIGKILL if it has not ended 5 s later.
class Child {
  public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // The worker's ends of the collected or piped streams (invalid otherwise).
    UniqueFd& stdin_pipe() { return stdin_; }
    UniqueFd& stdin_reader() { return stdin_reader_; }
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }

    // Reads from one of this child's pipes, waking for cancellation while it
    // blocks. Returns the byte count, 0 at the end of the stream, -1 with
    // errno on a read failure. Once a child being terminated has ended, what
    // is left in the pipe is returned and then 0, even if a process the
    // child started still holds the pipe open.
    long read(UniqueFd& pipe, char* buffer, unsigned long size);

    // Waits for the end; EINTR is retried. An error only when the system
    // cannot report the end.
    std::variant<ExitStatus, OsError> wait();

    // Sends SIGTERM now and SIGKILL if the child is still running 5 s later.
    void terminate();

  private:
    friend class ChildPool;
    friend std::variant<Child, OsError> spawn(const Command&, InputMode, OutputMode);
    friend std::variant<Collected, OsError> run_collect(const Command&, InputMode, OutputMode,
                                                        ErrorMode);
    void forget();

    // Blocks until some of the `count` pipes are readable or at their end and
    // returns them as a bit mask (bit i for pipes[i]); -1 with errno on a
    // failure; 0 once a child that was being terminated has ended and nothing
    // more is waiting in the pipes (a grandchild may still hold them open).
    int wait_readable(UniqueFd* const* pipes, int count);
    // Before each poll: forwards a cancellation, escalates a termination that
    // is due and collects the end of a child being terminated.
    void tend();
    // Terminated and ended: whatever is left in its pipes is all it gets.
    bool abandoned() const { return terminating_ && ended_.has_value(); }
    // The descriptor that becomes readable when a child being terminated
    // ends; -1 when there is none to watch.
    int end_fd() const;
    // The poll timeout that the termination rules allow (-1: none).
    int poll_timeout_ms() const;
    void notice_cancellation();
    void begin_termination();
    void escalate_if_due();
    int termination_timeout_ms() const;
    enum class Reap { Waiting, IfEnded };
    // Collects the child's end if it has come (waiting for it with
    // Reap::Waiting); false with `error` 0 when it has not, or with `error`
    // set on a failure.
    bool reap(Reap how, int& error);

    pid_t pid_ = -1;
    UniqueFd stdin_;
    UniqueFd stdin_reader_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    UniqueFd pidfd_;  // readable once the child has ended; invalid on kernels without pidfd
    std::optional<ExitStatus> ended_;
    bool terminating_ = false;
    bool killed_ = false;
    std::chrono::steady_clock::time_point kill_deadline_{};
};

// Starts the program, its standard error a pipe that the caller reads through
// stderr_pipe(). The child gets default signal dispositions and an empty
// signal mask, is sent SIGTERM if the worker dies, and inherits no descriptor
// but its three standard streams and the command's `descriptors`. A failure to start it (no such
// file, not executable, no new process) is reported here with the system's error. A file that the
// system cannot execute (no "#!" line, not a binary) fails with ENOEXEC: it is not handed to
// /bin/sh, since no shell stands between the worker and its tools. A program or argument holding a
// NUL byte cannot be passed on and fails without starting anything (an error without code).
std::variant<Child, OsError> spawn(const Command& command, InputMode input, OutputMode output);

// The most of a child's standard output that is kept when it is collected:
// what comes after is still read, so the child never stalls, but dropped, and
// the result says that it was cut. A report that long is none the worker
// asks for, and the worker's memory must not follow what a tool prints.
inline constexpr std::size_t MAX_COLLECTED_OUTPUT = 16 * 1024 * 1024;

// Appends `bytes` to `out` as far as MAX_COLLECTED_OUTPUT allows; false once
// something had to be dropped.
bool append_collected(std::string& out, std::string_view bytes);

struct Collected {
    ExitStatus status;
    std::string out;       // empty when the output went to the null device
    std::string err;       // empty when it was dropped
    bool out_cut = false;  // `out` holds only the first MAX_COLLECTED_OUTPUT bytes
};

// Runs to completion, draining standard output (when collected) and standard
// error together so that a child writing much to both never stalls. A piped
// standard input is closed at once.
std::variant<Collected, OsError> run_collect(const Command& command, InputMode input,
                                             OutputMode output,
                                             ErrorMode error = ErrorMode::Collect);

}  // namespace teska::platform
