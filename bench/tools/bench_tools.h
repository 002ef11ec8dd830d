#pragma once

// Small pieces the benchmark helpers share. Header-only: run_all.sh compiles
// each helper from its one .cc file.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A helper's command line: "--name VALUE" pairs, then "--" and the program to
// run with its arguments.
struct CommandLine {
    std::map<std::string, std::string> options;  // the last of a repeated name wins
    std::vector<char*> program;                  // ends with a null pointer, for exec

    std::string value(const std::string& name, const std::string& fallback = "") const {
        auto found = options.find(name);
        return found == options.end() ? fallback : found->second;
    }
};

// Nullopt when a name is not one of `known`, a value is missing, or there is
// no program after "--".
inline std::optional<CommandLine> parse_command_line(
    int argc, char** argv, std::initializer_list<std::string_view> known) {
    CommandLine line;
    int i = 1;
    for (; i < argc && std::string_view(argv[i]) != "--"; i += 2) {
        if (i + 1 >= argc || std::find(known.begin(), known.end(), argv[i]) == known.end()) {
            return std::nullopt;
        }
        line.options[argv[i]] = argv[i + 1];
    }
    if (i + 1 >= argc) return std::nullopt;
    line.program.assign(argv + i + 1, argv + argc);
    line.program.push_back(nullptr);
    return line;
}

inline long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// How a child ended, from its wait status: "exit:N" or "signal:N".
inline std::string end_text(int status) {
    return WIFSIGNALED(status) ? "signal:" + std::to_string(WTERMSIG(status))
                               : "exit:" + std::to_string(WEXITSTATUS(status));
}

inline bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace bench
