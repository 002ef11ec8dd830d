#pragma once

#include <sys/types.h>

#include <string>
#include <variant>
#include <vector>

#include "platform/fd.h"
#include "platform/os_error.h"

namespace teska::platform {

// A program and its arguments, each handed over as one argument with no shell
// in between. A program without a slash is searched for on PATH.
struct Command {
    std::string program;
    std::vector<std::string> args;
};

enum class InputMode { Empty, Inherit };
enum class OutputMode { Collect, Null };
enum class ErrorMode { Collect, Pipe };

struct ExitStatus {
    bool signaled = false;
    int code = 0;  // the exit code, or the ending signal when `signaled`

    bool success() const { return !signaled && code == 0; }
    // "Some(N)" for an exit code, "None" for an end by a signal.
    std::string option_text() const;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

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
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }

    // Reads from one of this child's pipes, waking for cancellation while it
    // blocks. Returns the byte count, 0 at the end of the stream, -1 with
    // errno on a read failure.
    long read(UniqueFd& pipe, char* buffer, unsigned long size);

    // Waits for the end; EINTR is retried. An error only when the system
    // cannot report the end.
    std::variant<ExitStatus, OsError> wait();

    // Sends SIGTERM now and SIGKILL if the child is still running 5 s later.
    void terminate();

private:
    friend std::variant<Child, OsError> spawn(const Command&, InputMode, OutputMode, ErrorMode);
    void forget();

    pid_t pid_ = -1;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// Starts the program. The child gets default signal dispositions and an empty
// signal mask, is sent SIGTERM if the worker dies, and inherits no descriptor
// but its three standard streams. A failure to start it (no such file, not
// executable, no new process) is reported here with the system's error.
std::variant<Child, OsError> spawn(const Command& command, InputMode input, OutputMode output,
                                   ErrorMode error);

struct Collected {
    ExitStatus status;
    std::string out;  // empty when the output went to the null device
    std::string err;
};

// Runs to completion, draining standard output (when collected) and standard
// error together so that a child writing much to both never stalls.
std::variant<Collected, OsError> run_collect(const Command& command, InputMode input,
                                             OutputMode output);

}  // namespace teska::platform
