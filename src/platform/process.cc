#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/cancellation.h"

namespace teska::platform {

namespace {

// How long a child may take to end after SIGTERM before it gets SIGKILL.
constexpr auto KILL_GRACE = std::chrono::seconds(5);
// Without a pidfd the end of a child being terminated is polled this often.
constexpr int FALLBACK_POLL_MS = 50;
// The search path used by the C library when PATH is unset.
constexpr char DEFAULT_SEARCH_PATH[] = "/bin:/usr/bin";

// Everything the child needs between fork and exec, prepared beforehand:
// after fork only async-signal-safe calls are allowed, so no allocation.
struct ChildSetup {
    const char* const* candidates;  // null-terminated; several when searched on PATH
    bool searched;
    char* const* argv;
    char* const* envp;
    pid_t parent;
    int stdin_fd;  // -1 to inherit the worker's standard input
    int stdout_fd;
    int stderr_fd;
    int error_fd;       // close-on-exec: the parent sees EOF once exec succeeded
    const int* handed;  // copies of the command's descriptors, all above 2 + handed_count
    int handed_count;
};

// The child's first descriptor after its standard streams.
constexpr int FIRST_HANDED = 3;

[[noreturn]] void report_and_exit(int error_fd, int error) {
    write_all(error_fd, &error, sizeof error);
    ::_exit(127);
}

// Errors after which the C library's search goes on to the next directory.
bool search_continues_after(int error) {
    return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV ||
           error == ETIMEDOUT;
}

[[noreturn]] void run_child(const ChildSetup& setup) {
    // The parent blocked every signal around fork, so none of its handlers
    // can run here; put every disposition back to default before unblocking.
    // An ignored signal (the worker ignores SIGPIPE) would survive exec.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
        ::sigaction(signal_number, &default_action, nullptr);
    }

    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) report_and_exit(setup.error_fd, errno);
    // The worker may have died before the request above took effect.
    if (::getppid() != setup.parent) ::_exit(127);

    // Every source descriptor is above 2, so no dup2 here overwrites another.
    if (setup.stdin_fd >= 0 && ::dup2(setup.stdin_fd, STDIN_FILENO) < 0) {
        report_and_exit(setup.error_fd, errno);
    }
    if (::dup2(setup.stdout_fd, STDOUT_FILENO) < 0) report_and_exit(setup.error_fd, errno);
    if (::dup2(setup.stderr_fd, STDERR_FILENO) < 0) report_and_exit(setup.error_fd, errno);
    // Every source is above the handed range, so dup2 always makes a new
    // descriptor there, which it leaves open across exec.
    for (int i = 0; i < setup.handed_count; ++i) {
        if (::dup2(setup.handed[i], FIRST_HANDED + i) < 0) report_and_exit(setup.error_fd, errno);
    }
    // The worker's own descriptors are close-on-exec from birth; this also
    // covers any that a library opened without the flag. An old kernel
    // without the call leaves it to the flags.
    ::close_range(static_cast<unsigned>(FIRST_HANDED + setup.handed_count), ~0U,
                  CLOSE_RANGE_CLOEXEC);

    sigset_t empty;
    sigemptyset(&empty);
    if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) report_and_exit(setup.error_fd, errno);

    if (!setup.searched) {
        ::execve(setup.candidates[0], setup.argv, setup.envp);
        report_and_exit(setup.error_fd, errno);
    }
    // The search of execvp: a directory where the file is not executable is
    // remembered and passed over; any other failure ends the search.
    bool denied = false;
    for (const char* const* candidate = setup.candidates; *candidate != nullptr; ++candidate) {
        ::execve(*candidate, setup.argv, setup.envp);
        const int error = errno;
        if (error == EACCES) {
            denied = true;
        } else if (!search_continues_after(error)) {
            report_and_exit(setup.error_fd, error);
        }
    }
    report_and_exit(setup.error_fd, denied ? EACCES : ENOENT);
}

// The command's PATH: its own environment's when it has one, else the worker's.
std::string_view search_path(const Command& command) {
    if (command.environment) {
        return environment_value(*command.environment, "PATH").value_or(DEFAULT_SEARCH_PATH);
    }
    const char* path = ::getenv("PATH");
    return path == nullptr ? DEFAULT_SEARCH_PATH : path;
}

std::vector<std::string> program_candidates(const Command& command) {
    const std::string& program = command.program;
    if (program.find('/') != std::string::npos) return {program};
    std::vector<std::string> candidates;
    std::string_view rest = search_path(command);
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view directory = rest.substr(0, colon);
        // An empty entry stands for the working directory.
        candidates.push_back(directory.empty() ? program : std::string(directory) + "/" + program);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return candidates;
}

// The descriptors the child's setup reads must lie above every descriptor it
// writes (0-2 and the handed ones), or one dup2 in the child could overwrite
// the source of another.
bool keep_at_or_above(UniqueFd& fd, int lowest, int& error) {
    if (fd.get() >= lowest) return true;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest);
    if (moved < 0) {
        error = errno;
        return false;
    }
    fd.reset(moved);
    return true;
}

ExitStatus exit_status_from(int wait_status) {
    if (WIFSIGNALED(wait_status)) return ExitStatus{true, WTERMSIG(wait_status)};
    return ExitStatus{false, WEXITSTATUS(wait_status)};
}

}  // namespace

std::string handed_descriptor_path(std::size_t slot) {
    return "/dev/fd/" + std::to_string(FIRST_HANDED + slot);
}

std::string ExitStatus::reported_code() const {
    return signaled ? std::string("None") : "Some(" + std::to_string(code) + ")";
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      stdin_(std::move(other.stdin_)),
      stdin_reader_(std::move(other.stdin_reader_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      pidfd_(std::move(other.pidfd_)),
      ended_(other.ended_),
      terminating_(other.terminating_),
      killed_(other.killed_),
      kill_deadline_(other.kill_deadline_) {
    other.forget();
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child this one held is ended and collected when `previous` goes.
        Child previous(std::move(*this));
        pid_ = other.pid_;
        stdin_ = std::move(other.stdin_);
        stdin_reader_ = std::move(other.stdin_reader_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        pidfd_ = std::move(other.pidfd_);
        ended_ = other.ended_;
        terminating_ = other.terminating_;
        killed_ = other.killed_;
        kill_deadline_ = other.kill_deadline_;
        other.forget();
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        int error = 0;
        while (!reap(Reap::Waiting, error) && error == 0) {
        }
        if (error != 0 && current_child() == pid_) set_current_child(0);
    }
}

void Child::forget() {
    pid_ = -1;
    stdin_.release();
    stdin_reader_.release();
    stdout_.release();
    stderr_.release();
    pidfd_.release();
    ended_.reset();
    terminating_ = false;
    killed_ = false;
}

bool Child::reap(Reap how, int& error) {
    error = 0;
    siginfo_t info = {};
    const int flags = WEXITED | WNOWAIT | (how == Reap::Waiting ? 0 : WNOHANG);
    // Look first without collecting: while the child is not collected its pid
    // cannot be reused, so it can be withdrawn from signal forwarding safely.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) {
        if (errno != EINTR) error = errno;
        return false;
    }
    if (info.si_pid == 0) return false;
    if (current_child() == pid_) set_current_child(0);
    int wait_status = 0;
    while (::waitpid(pid_, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            error = errno;
            return false;
        }
    }
    ended_ = exit_status_from(wait_status);
    pid_ = -1;
    pidfd_.reset();
    return true;
}

void Child::begin_termination() {
    if (terminating_) return;
    terminating_ = true;
    kill_deadline_ = std::chrono::steady_clock::now() + KILL_GRACE;
}

void Child::notice_cancellation() {
    const int signal_number = cancel_signal();
    if (terminating_ || signal_number == 0 || pid_ <= 0 || ended_) return;
    begin_termination();
    // The handler forwards only to the current child.
    if (current_child() != pid_) ::kill(pid_, signal_number);
}

void Child::terminate() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGTERM);
    begin_termination();
}

void Child::escalate_if_due() {
    if (!terminating_ || killed_ || pid_ <= 0 || ended_) return;
    if (std::chrono::steady_clock::now() < kill_deadline_) return;
    ::kill(pid_, SIGKILL);
    killed_ = true;
}

int Child::termination_timeout_ms() const {
    if (!terminating_ || killed_) return -1;
    const auto remaining = kill_deadline_ - std::chrono::steady_clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60 * 1000));
}

void Child::tend() {
    notice_cancellation();
    escalate_if_due();
    if (terminating_ && !ended_) {
        int error = 0;
        reap(Reap::IfEnded, error);
    }
}

int Child::end_fd() const { return terminating_ && !ended_ ? pidfd_.get() : -1; }

int Child::poll_timeout_ms() const {
    if (abandoned()) return 0;
    int timeout = termination_timeout_ms();
    if (terminating_ && !ended_ && !pidfd_.valid()) {
        timeout = timeout < 0 ? FALLBACK_POLL_MS : std::min(timeout, FALLBACK_POLL_MS);
    }
    return timeout;
}

int Child::wait_readable(UniqueFd* const* pipes, int count) {
    constexpr int MAX_PIPES = 2;
    if (count < 1 || count > MAX_PIPES) {
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (!pipes[i]->valid()) {
            errno = EBADF;
            return -1;
        }
    }
    for (;;) {
        tend();
        // After a termination the child's end is what counts: a grandchild
        // that inherited the pipe must not keep the worker reading.
        const bool ended_after_termination = abandoned();

        pollfd fds[MAX_PIPES + 1] = {};
        nfds_t used = 0;
        for (int i = 0; i < count; ++i) fds[used++] = pollfd{pipes[i]->get(), POLLIN, 0};
        if (!terminating_) {
            fds[used++] = pollfd{cancel_wakeup_fd(), POLLIN, 0};
        } else if (end_fd() >= 0) {
            fds[used++] = pollfd{end_fd(), POLLIN, 0};
        }

        if (::poll(fds, used, poll_timeout_ms()) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        int ready = 0;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents != 0) ready |= 1 << i;
        }
        if (ready != 0) return ready;
        if (ended_after_termination) return 0;
    }
}

long Child::read(UniqueFd& pipe, char* buffer, unsigned long size) {
    UniqueFd* pipes[] = {&pipe};
    const int ready = wait_readable(pipes, 1);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    return read_retrying(pipe.get(), buffer, size);
}

std::variant<ExitStatus, OsError> Child::wait() {
    if (ended_) return *ended_;
    if (pid_ <= 0) return OsError::from_errno(ECHILD);
    for (;;) {
        notice_cancellation();
        escalate_if_due();
        int error = 0;
        if (reap(Reap::IfEnded, error)) return *ended_;
        if (error != 0) return OsError::from_errno(error);

        const int timeout = termination_timeout_ms();
        if (pidfd_.valid()) {
            pollfd fds[2] = {{pidfd_.get(), POLLIN, 0},
                             {terminating_ ? -1 : cancel_wakeup_fd(), POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return OsError::from_errno(errno);
        } else if (!terminating_) {
            // A cancel signal interrupts this wait (EINTR) and is noticed above.
            if (reap(Reap::Waiting, error)) return *ended_;
            if (error != 0) return OsError::from_errno(error);
        } else {
            ::poll(nullptr, 0,
                   timeout < 0 ? FALLBACK_POLL_MS : std::min(timeout, FALLBACK_POLL_MS));
        }
    }
}

namespace {

// A program or argument that the system could not be handed whole.
std::optional<OsError> unpassable(const Command& command) {
    if (command.program.find('\0') != std::string::npos) {
        return OsError::refused(OsError::Refusal::NulInProgram);
    }
    for (const std::string& argument : command.args) {
        if (argument.find('\0') != std::string::npos) {
            return OsError::refused(OsError::Refusal::NulInArgument);
        }
    }
    if (command.program.empty()) return OsError::from_errno(ENOENT);
    return std::nullopt;
}

// What spawn makes before fork: the exec arguments (pointing into the
// command and into `candidates`) and the descriptors of the child's streams,
// all above 2. Built in place, since the pointers must not move.
struct Launch {
    std::vector<std::string> candidates;
    std::vector<const char*> candidate_pointers;
    std::vector<char*> argv;
    std::vector<char*> envp;  // only when the command brings its own environment
    UniqueFd null_device;     // only when a stream is empty or discarded
    std::vector<UniqueFd> handed;
    std::vector<int> handed_numbers;
    Pipe error_pipe;
    Pipe stdin_pipe;   // only when standard input is piped
    Pipe stdout_pipe;  // only when standard output is collected
    Pipe stderr_pipe;
};

std::optional<OsError> open_streams(Launch& launch, const Command& command, InputMode input,
                                    OutputMode output) {
    int error = 0;
    const int lowest = FIRST_HANDED + static_cast<int>(command.descriptors.size());
    for (int fd : command.descriptors) {
        launch.handed.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, lowest));
        if (!launch.handed.back().valid()) return OsError::from_errno(errno);
        launch.handed_numbers.push_back(launch.handed.back().get());
    }
    if (input == InputMode::Empty || output == OutputMode::Null) {
        launch.null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!launch.null_device.valid()) return OsError::from_errno(errno);
        if (!keep_at_or_above(launch.null_device, lowest, error)) {
            return OsError::from_errno(error);
        }
    }
    if (!make_pipe(launch.error_pipe, error) ||
        (input == InputMode::Pipe && !make_pipe(launch.stdin_pipe, error)) ||
        (output == OutputMode::Collect && !make_pipe(launch.stdout_pipe, error)) ||
        !make_pipe(launch.stderr_pipe, error)) {
        return OsError::from_errno(error);
    }
    // The worker's end never blocks it: it writes what fits and waits for
    // room together with the child's other pipes.
    if (input == InputMode::Pipe &&
        ::fcntl(launch.stdin_pipe.write_end.get(), F_SETFL, O_NONBLOCK) != 0) {
        return OsError::from_errno(errno);
    }
    for (UniqueFd* fd : {&launch.error_pipe.write_end, &launch.stdin_pipe.read_end,
                         &launch.stdout_pipe.write_end, &launch.stderr_pipe.write_end}) {
        if (fd->valid() && !keep_at_or_above(*fd, lowest, error)) {
            return OsError::from_errno(error);
        }
    }
    return std::nullopt;
}

std::optional<OsError> prepare_launch(Launch& launch, const Command& command, InputMode input,
                                      OutputMode output) {
    launch.candidates = program_candidates(command);
    for (const std::string& candidate : launch.candidates) {
        launch.candidate_pointers.push_back(candidate.c_str());
    }
    launch.candidate_pointers.push_back(nullptr);

    launch.argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& argument : command.args) {
        launch.argv.push_back(const_cast<char*>(argument.c_str()));
    }
    launch.argv.push_back(nullptr);
    if (command.environment) {
        for (const std::string& entry : *command.environment) {
            launch.envp.push_back(const_cast<char*>(entry.c_str()));
        }
        launch.envp.push_back(nullptr);
    }
    return open_streams(launch, command, input, output);
}

ChildSetup child_setup(Launch& launch, const Command& command, InputMode input, OutputMode output) {
    return ChildSetup{
        launch.candidate_pointers.data(),
        command.program.find('/') == std::string::npos,
        launch.argv.data(),
        command.environment ? launch.envp.data() : environ,
        ::getpid(),
        input == InputMode::Empty  ? launch.null_device.get()
        : input == InputMode::Pipe ? launch.stdin_pipe.read_end.get()
                                   : -1,
        output == OutputMode::Collect ? launch.stdout_pipe.write_end.get()
                                      : launch.null_device.get(),
        launch.stderr_pipe.write_end.get(),
        launch.error_pipe.write_end.get(),
        launch.handed_numbers.data(),
        static_cast<int>(launch.handed_numbers.size()),
    };
}

// Forks with every signal blocked, so that a cancel signal arriving now waits
// until the new child is registered and is then forwarded to it. The child's
// pid, or -1 with errno.
pid_t fork_registered(const ChildSetup& setup) {
    sigset_t all_signals;
    sigset_t previous_mask;
    sigfillset(&all_signals);
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(setup);
    const int fork_error = errno;
    if (pid > 0) {
        set_current_child(pid);
        // A cancellation that came before the child existed still reaches it.
        if (const int signal_number = cancel_signal(); signal_number != 0) {
            ::kill(pid, signal_number);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    errno = fork_error;
    return pid;
}

// The error pipe's verdict once the parent holds none of its write ends: EOF
// when exec succeeded, the child's error number when it could not be started.
std::optional<OsError> await_exec(const UniqueFd& error_read_end) {
    int child_error = 0;
    const long got = read_retrying(error_read_end.get(), &child_error, sizeof child_error);
    if (got < 0) return OsError::from_errno(errno);
    if (got == static_cast<long>(sizeof child_error)) return OsError::from_errno(child_error);
    if (got != 0) return OsError::from_errno(EIO);
    return std::nullopt;
}

}  // namespace

std::variant<Child, OsError> spawn(const Command& command, InputMode input, OutputMode output) {
    if (auto error = unpassable(command)) return std::move(*error);
    Launch launch;
    if (auto error = prepare_launch(launch, command, input, output)) return std::move(*error);

    const pid_t pid = fork_registered(child_setup(launch, command, input, output));
    if (pid < 0) return OsError::from_errno(errno);

    Child child;
    child.pid_ = pid;
    child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    child.stdin_ = std::move(launch.stdin_pipe.write_end);
    child.stdout_ = std::move(launch.stdout_pipe.read_end);
    child.stderr_ = std::move(launch.stderr_pipe.read_end);
    // Only the child may hold these now, or the error pipe never reaches EOF.
    launch.error_pipe.write_end.reset();
    child.stdin_reader_ = std::move(launch.stdin_pipe.read_end);
    launch.stdout_pipe.write_end.reset();
    launch.stderr_pipe.write_end.reset();
    launch.null_device.reset();
    launch.handed.clear();

    // On a failure, dropping `child` collects it.
    if (auto error = await_exec(launch.error_pipe.read_end)) return std::move(*error);
    return child;
}

bool append_collected(std::string& out, std::string_view bytes) {
    const std::size_t room = MAX_COLLECTED_OUTPUT - std::min(out.size(), MAX_COLLECTED_OUTPUT);
    out.append(bytes.substr(0, room));
    return bytes.size() <= room;
}

std::variant<Collected, OsError> run_collect(const Command& command, InputMode input,
                                             OutputMode output, ErrorMode error) {
    auto spawned = spawn(command, input, output);
    if (auto* failure = std::get_if<OsError>(&spawned)) return std::move(*failure);
    Child& child = std::get<Child>(spawned);
    // Nothing is fed here: a piped input is an empty one.
    child.stdin_.reset();
    child.stdin_reader_.reset();

    Collected collected;
    std::string buffer(PIPE_READ_SIZE, '\0');
    for (;;) {
        UniqueFd* open_pipes[2];
        std::string* sinks[2];
        int count = 0;
        if (child.stdout_.valid()) {
            open_pipes[count] = &child.stdout_;
            sinks[count++] = &collected.out;
        }
        if (child.stderr_.valid()) {
            open_pipes[count] = &child.stderr_;
            sinks[count++] = error == ErrorMode::Drop ? nullptr : &collected.err;
        }
        if (count == 0) break;
        const int ready = child.wait_readable(open_pipes, count);
        if (ready < 0) return OsError::from_errno(errno);
        if (ready == 0) break;
        for (int i = 0; i < count; ++i) {
            if ((ready & (1 << i)) == 0) continue;
            const long got = read_retrying(open_pipes[i]->get(), buffer.data(), buffer.size());
            if (got < 0) return OsError::from_errno(errno);
            if (got == 0) {
                open_pipes[i]->reset();
            } else if (sinks[i] == &collected.out) {
                const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
                if (!append_collected(collected.out, bytes)) collected.out_cut = true;
            } else if (sinks[i] != nullptr) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
    child.stdout_.reset();
    child.stderr_.reset();

    auto status = child.wait();
    if (auto* failure = std::get_if<OsError>(&status)) return std::move(*failure);
    collected.status = std::get<ExitStatus>(status);
    return collected;
}

}  // namespace teska::platform
