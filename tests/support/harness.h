#pragma once

// Black-box harness: runs the built teska-media with chosen arguments, input
// and environment, and small executable stand-ins for the external tools.
// A failing test prints the whole run (see RunResult::describe), and a run
// that does not end in time is killed and fails its test.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace teska::testing {

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes a file (creating parent directories) and returns its path.
    std::string write(const std::string& name, const std::string& content, int mode = 0644) const;
    // Writes an executable /bin/sh script with `body` after the #! line.
    std::string write_script(const std::string& name, const std::string& body) const;

  private:
    std::string path_;
};

// Variables to set (a value) or remove (nullopt) in the inherited environment.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Long enough for the slowest real render of the suite on a loaded machine;
// a worker that hangs then fails its own test instead of the whole run.
inline constexpr std::chrono::seconds DEFAULT_RUN_TIMEOUT{120};

// Resource limits (RLIMIT_AS, RLIMIT_NOFILE, ...) set in the child before it
// starts the program, the soft and the hard limit alike.
using Limits = std::vector<std::pair<int, unsigned long>>;

struct WorkerRun {
    std::vector<std::string> args;  // after the program name
    std::string input;              // written to standard input, which is then closed
    EnvChanges env;
    std::string cwd;  // empty: the test's own
    std::chrono::seconds timeout = DEFAULT_RUN_TIMEOUT;
    Limits limits;
};

struct RunResult {
    std::vector<std::string> argv;
    std::string cwd;
    EnvChanges env;     // the changes made to the test's environment
    std::string input;  // what standard input was fed
    bool signaled = false;
    int code = -1;           // exit status, or the signal when `signaled`
    bool timed_out = false;  // killed after WorkerRun::timeout
    std::string out;
    std::string err;

    std::vector<std::string> out_lines() const;
    // Everything about the run, for failure messages: the command, the
    // directory, the environment changes (which stand-in tools ran), the
    // input, the status and both output streams.
    std::string describe() const;
};

// The test's own environment with `changes` made, as "NAME=value" strings.
std::vector<std::string> environment_with(const EnvChanges& changes);

std::string worker_path();
RunResult run_worker(const WorkerRun& run);
// Runs any program the same way (used to inspect results with real tools).
RunResult run_program(const std::string& program, const WorkerRun& run);

// Starts `program` with `args`, the environment changed by `env`, in `cwd`
// (empty: the test's own), with default signal dispositions and an empty
// mask, the three descriptors as its standard streams (they must not be
// 0 to 2 themselves) and `limits` set. The caller waits for it. Returns -1
// when fork fails.
pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const EnvChanges& env, const std::string& cwd, int in, int out, int err,
                    const Limits& limits = {});

// Lines of a file, or of a text; the last line may lack its line feed.
std::vector<std::string> split_lines(const std::string& text);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);

// A stand-in that records its arguments, one per line in `log`, then runs
// `then` (shell text; e.g. "exit 0", or printing chosen output).
std::string record_args_script(const std::string& log, const std::string& then);

// Arguments as recorded by record_args_script (one run per call: it
// overwrites the log). Arguments containing line feeds are not supported.
std::vector<std::string> recorded_args(const std::string& log);

}  // namespace teska::testing
