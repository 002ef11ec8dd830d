#include "support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace teska::testing {

namespace {

// Inside single quotes the shell treats only the quote itself specially, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string printable(const std::string& s) {
    std::string out;
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not negative and do not fall
    // into the control character branch.
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\n    ";
        } else if (c < 0x20 && c != '\t') {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/teska-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests make directories unwritable on purpose; give the cleanup back its rights.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // This comes before the increment, which has to open the directory to descend into it.
        if (it->is_directory(ignored)) chmod(it->path().c_str(), 0755);
    }
    chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content, int mode) const {
    std::string path = file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        // The inner block closes the stream before the path is returned; a script still open for
        // writing could not be executed.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    // Set after writing, so that a read-only mode does not block the write, and by chmod, which
    // the umask does not alter.
    chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
}

std::string TempDir::write_script(const std::string& name, const std::string& body) const {
    return write(name, "#!/bin/sh\n" + body + "\n", 0755);
}

std::vector<std::string> RunResult::out_lines() const { return split_lines(out); }

std::string RunResult::describe() const {
    // A large manifest would bury the rest; its start says which one it was.
    constexpr std::size_t INPUT_SHOWN = 4096;
    std::ostringstream s;
    s << "command:";
    for (const auto& a : argv) s << ' ' << shell_quote(a);
    s << "\ncwd: " << (cwd.empty() ? std::string("(test's own)") : cwd);
    s << "\nenvironment:";
    if (env.empty()) s << " (the test's own)";
    for (const auto& [name, value] : env) {
        s << "\n    " << name << (value ? "=" + shell_quote(*value) : std::string(" (removed)"));
    }
    s << "\nstdin (" << input.size() << " bytes):\n    " << printable(input.substr(0, INPUT_SHOWN));
    if (input.size() > INPUT_SHOWN) s << "\n    ... (" << input.size() - INPUT_SHOWN << " more)";
    s << "\nstatus: ";
    if (timed_out) s << "still running after the time allowed, killed; ";
    s << (signaled ? "signal " : "exit ") << code;
    s << "\nstdout:\n    " << printable(out);
    s << "\nstderr:\n    " << printable(err) << "\n";
    return s.str();
}

std::string worker_path() { return TESKA_MEDIA_BIN; }

std::vector<std::string> environment_with(const EnvChanges& changes) {
    std::vector<std::string> strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool changed = std::any_of(changes.begin(), changes.end(),
                                   [&](const auto& change) { return change.first == name; });
        // Inherited entries with a changed name are dropped here and set again below only if they
        // have a value, so a new PATH does not sit beside the old one.
        if (!changed) strings.push_back(std::move(entry));
    }
    for (const auto& [name, value] : changes) {
        if (value) strings.push_back(name + "=" + *value);
    }
    return strings;
}

pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const EnvChanges& env, const std::string& cwd, int in, int out, int err,
                    const Limits& limits) {
    // Everything the child needs is made before fork.
    std::vector<std::string> env_strings = environment_with(env);
    // These pointers lead into the strings of env_strings, which must stay unchanged until execve.
    // The same holds for argv.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // A blocked mask and ignored signals survive execve. Without this reset the program would
        // inherit, for one, the ignored SIGPIPE that run_program sets.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        // The copies made by dup2 do not carry close-on-exec, so these three stay open while the
        // original pipe ends vanish at execve.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // _exit skips exit handlers and the stdio buffers copied from the test process. The status
        // tells which step failed: 126 the directory, 125 a limit, 127 the start itself.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& [resource, limit] : limits) {
            const rlimit both{limit, limit};
            if (setrlimit(resource, &both) != 0) _exit(125);
        }
        // No PATH search takes place, and a relative program path is resolved after the change to
        // cwd.
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

namespace {

// Feeds standard input from its own thread so that a large input cannot
// deadlock against a child that writes before it reads everything. The
// descriptor is non-blocking, so a child that never reads cannot keep the
// thread (and the test) waiting once `stop` is set.
void feed_input(int fd, const std::string& input, const std::atomic<bool>& stop) {
    std::size_t done = 0;
    while (done < input.size() && !stop) {
        ssize_t n = write(fd, input.data() + done, input.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The pipe is full. Waiting at most 100 ms at a time lets the loop notice `stop` soon.
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, 100);
        } else {
            // Typically EPIPE: the child has closed its input, so the rest is dropped.
            break;
        }
    }
    // The thread owns the descriptor; closing it is what gives the child end of input.
    close(fd);
}

}  // namespace

RunResult run_program(const std::string& program, const WorkerRun& run) {
    RunResult result;
    result.argv.push_back(program);
    result.argv.insert(result.argv.end(), run.args.begin(), run.args.end());
    result.cwd = run.cwd;
    result.env = run.env;
    result.input = run.input;

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Without close-on-exec the child would keep the write end of its own input and never see it
    // end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // A write to a child that has stopped reading must fail with EPIPE instead of killing the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = start_program(program, run.args, run.env, run.cwd, in_pipe[0], out_pipe[1],
                              err_pipe[1], run.limits);
    if (pid < 0) throw std::runtime_error("fork failed");
    // The parent gives up the child's ends. If it kept the output ends, the reads below would
    // never report end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    // This affects the parent's end alone; the child still reads from a blocking pipe.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    std::atomic<bool> stop_feeding{false};
    // Both references stay valid because the thread is joined before this function returns.
    std::thread feeder(feed_input, in_pipe[1], std::cref(run.input), std::cref(stop_feeding));

    const auto deadline = std::chrono::steady_clock::now() + run.timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        // Computed anew each round, so steady output cannot extend the deadline. Rounding up turns
        // 0.4 ms left into 1, where truncation would give 0 and end the run early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Killed, and no longer read: a tool it started may still hold
            // the pipes open.
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips negative descriptors, which is how a finished stream leaves the set. A
            // hang-up without data also gets past this check, and read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (pollfd& entry : fds) {
        if (entry.fd >= 0) close(entry.fd);
    }
    // Set before the join, or a child that never reads would keep the feeder looping.
    stop_feeding = true;
    feeder.join();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.code = WTERMSIG(status);
    } else {
        result.code = WEXITSTATUS(status);
    }
    // Reported after the child is reaped, so the description includes the killing signal. The
    // failure is nonfatal, and the caller still gets the result.
    if (result.timed_out) {
        ADD_FAILURE() << "the run did not end within " << run.timeout.count() << " s\n"
                      << result.describe();
    }
    return result;
}

RunResult run_worker(const WorkerRun& run) { return run_program(worker_path(), run); }

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line feed adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "" and
    // "b". Empty text gives no lines.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A file that cannot be opened reads as empty text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool file_exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ignored;
    // A directory that cannot be opened gives an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string record_args_script(const std::string& log, const std::string& then) {
    // The log is emptied first, so a call without arguments leaves an empty file. printf is used
    // because echo could take an argument such as -n as its own option.
    return ": > " + shell_quote(log) + "\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
           shell_quote(log) + "; done\n" + then;
}

std::vector<std::string> recorded_args(const std::string& log) {
    return split_lines(read_file(log));
}

}  // namespace teska::testing
