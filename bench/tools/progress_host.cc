// The host side of the progress-latency benchmark. Starts a child, reads one of
// its streams line by line as a host would, and notes the CLOCK_MONOTONIC time
// at which each progress line was read. After the child ends it reads the
// stand-in encoder's stamp file and prints, for the frames both sides know, the
// latency from the encoder's write to the host's read.
//
//   progress_host --stamps FILE --read events [--stdin FILE] -- teska-media
//       the child is the worker; a progress line is a "progress" event of the
//       render stage, its frame number is "frames_done"
//   progress_host --stamps FILE --read frames -- progress_encoder
//       the child is the stand-in itself, its standard error read directly:
//       the reference, with no worker in between
//
// With --dump, every latency is also written to FILE ("<frame> <ns>" per line).
//
// Output, one line of key=value pairs: lines read, progress lines, frames lost
// (stamped but never seen), merged lines (two JSON objects, or two frame=
// reports, on one line), duplicates, p50/p99/max latency in microseconds, the
// type of the last event and how the child ended.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_tools.h"

extern char** environ;

namespace {

using bench::now_ns;

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: progress_host --stamps FILE --read events|frames [--stdin FILE]"
                 " [--dump FILE] -- PROGRAM [ARG...]\n");
    std::exit(2);
}

// Number of top-level JSON values on the line; strings are respected, so a
// brace inside a message does not count.
int top_level_objects(const std::string& line) {
    int depth = 0;
    int count = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (depth++ == 0) ++count;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return count;
}

// The string value of `"key":"..."` in a compact JSON line, or "".
std::string string_member(const std::string& line, const std::string& key) {
    std::string needle = "\"" + key + "\":\"";
    std::size_t at = line.find(needle);
    if (at == std::string::npos) return "";
    std::size_t from = at + needle.size();
    std::size_t to = line.find('"', from);
    return to == std::string::npos ? "" : line.substr(from, to - from);
}

long long number_member(const std::string& line, const std::string& key) {
    std::string needle = "\"" + key + "\":";
    std::size_t at = line.find(needle);
    if (at == std::string::npos) return -1;
    return std::atoll(line.c_str() + at + needle.size());
}

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

double percentile_us(const std::vector<long long>& sorted, double p) {
    if (sorted.empty()) return 0;
    std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    auto command_line =
        bench::parse_command_line(argc, argv, {"--stamps", "--read", "--stdin", "--dump"});
    if (!command_line) usage();
    const std::string stamps_path = command_line->value("--stamps");
    const std::string mode = command_line->value("--read");
    const std::string stdin_path = command_line->value("--stdin", "/dev/null");
    const std::string dump_path = command_line->value("--dump");
    if (stamps_path.empty() || (mode != "events" && mode != "frames")) usage();
    const bool events = mode == "events";
    char* const program = command_line->program[0];

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::perror("progress_host: pipe2");
        return 2;
    }
    int in = open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::perror("progress_host: stdin");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], events ? 1 : 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program, &actions, nullptr, command_line->program.data(), environ);
    if (rc != 0) {
        std::fprintf(stderr, "progress_host: %s: %s\n", program, std::strerror(rc));
        return 2;
    }
    close(pipe_fds[1]);
    close(in);

    std::map<long long, long long> read_at;  // frame -> first time it was read
    long lines = 0;
    long progress_lines = 0;
    long merged = 0;
    long duplicates = 0;
    std::string last_type;
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const long long now = now_ns();
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t begin = 0;
        for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos;
             begin = end + 1) {
            std::string line = pending.substr(begin, end - begin);
            ++lines;
            long long frame = -1;
            if (events) {
                if (top_level_objects(line) > 1) ++merged;
                last_type = string_member(line, "type");
                if (last_type == "progress" && string_member(line, "stage") == "render") {
                    frame = number_member(line, "frames_done");
                }
            } else {
                if (count_of(line, "frame=") > 1) ++merged;
                if (line.rfind("frame=", 0) == 0) frame = std::atoll(line.c_str() + 6);
            }
            if (frame < 0) continue;
            ++progress_lines;
            if (!read_at.emplace(frame, now).second) ++duplicates;
        }
        pending.erase(0, begin);
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    std::ifstream stamps(stamps_path);
    std::vector<long long> latencies;
    FILE* dump = dump_path.empty() ? nullptr : std::fopen(dump_path.c_str(), "w");
    long stamped = 0;
    long lost = 0;
    long long frame = 0;
    long long written = 0;
    while (stamps >> frame >> written) {
        ++stamped;
        auto found = read_at.find(frame);
        if (found == read_at.end()) {
            ++lost;
        } else {
            latencies.push_back(found->second - written);
            if (dump) std::fprintf(dump, "%lld %lld\n", frame, found->second - written);
        }
    }
    if (dump) std::fclose(dump);
    std::sort(latencies.begin(), latencies.end());

    std::printf(
        "lines=%ld progress=%ld stamped=%ld lost=%ld merged=%ld duplicates=%ld "
        "p50_us=%.1f p99_us=%.1f max_us=%.1f last=%s status=%s\n",
        lines, progress_lines, stamped, lost, merged, duplicates, percentile_us(latencies, 0.50),
        percentile_us(latencies, 0.99), percentile_us(latencies, 1.0),
        last_type.empty() ? "-" : last_type.c_str(), bench::end_text(status).c_str());
    return 0;
}
