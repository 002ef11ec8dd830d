/*
 * Works out how much a new program can be handed and how many files, cores and bytes of memory
 * this process can use. The argument, descriptor and core figures come straight from system calls,
 * while the memory figure is parsed from text under /proc and the cgroup tree. There, the smallest
 * limit found wins, and a source that is missing or unreadable drops out instead of counting as
 * zero. Nothing is kept between calls, so each answer reflects the system at that moment.
 */
#include "platform/system_limits.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "platform/fd.h"

namespace teska::platform {

std::optional<std::uint64_t> open_files_limit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

// MAX_ARG_STRLEN of the Linux kernel, in pages.
constexpr std::size_t ARGUMENT_PAGES = 32;
// v1 writes "no limit" as the largest page-aligned signed 64-bit number; any
// value this large is no limit in practice.
constexpr std::uint64_t NO_LIMIT_ABOVE = std::uint64_t{1} << 60;

// Plain descriptor reads: this runs when a limit has been met, with every
// descriptor but one perhaps in use, and it should need no more than that one.
std::optional<std::string> read_text(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of a program that another thread starts meanwhile;
    // UniqueFd closes it on each return below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        // Reads until 0 because files under /proc report no useful size in advance. A failure
        // midway discards what was read, so callers don't parse a truncated text.
        long got = read_retrying(fd.get(), buffer, sizeof buffer);
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Skips blanks itself because from_chars does not. Text after the digits is ignored, so " 512 kB"
// gives 512; "max", a minus sign or a number beyond 64 bits gives none.
std::optional<std::uint64_t> leading_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// The limit in one group's file: none for "max", a missing file or a value
// that means no limit.
std::optional<std::uint64_t> limit_in(const std::string& path) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    auto value = leading_number(*text);
    // A limit of 0 is a real limit and is kept.
    if (!value || *value >= NO_LIMIT_ABOVE) return std::nullopt;
    return value;
}

// An empty `value` leaves `least` alone, and the first real value replaces an empty `least`.
void take_smaller(std::optional<std::uint64_t>& least, std::optional<std::uint64_t> value) {
    if (value && (!least || *value < *least)) least = value;
}

// The group and each group above it, up to the hierarchy's root.
std::optional<std::uint64_t> least_limit_up(std::string directory, std::string_view group,
                                            const std::string& file) {
    std::optional<std::uint64_t> least;
    std::string path(group);
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (;;) {
        // For group "/a/b" this reads the file in "/a/b", then "/a", then `directory` itself. The
        // empty path is tested after the read so that the top is included; a group of "/" starts
        // there.
        take_smaller(least, limit_in(directory + path + "/" + file));
        if (path.empty()) break;
        std::size_t slash = path.rfind('/');
        // Cuts the slash along with the last name, so "/a" becomes empty; a name without a slash
        // is erased whole, which ends the loop.
        path.erase(slash == std::string::npos ? 0 : slash);
    }
    return least;
}

}  // namespace

std::size_t max_argument_length() {
    long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    // With 4096-byte pages this is 32 * 4096 - 1 = 131071; the one byte taken off is for the NUL.
    return ARGUMENT_PAGES * static_cast<std::size_t>(page) - 1;
}

std::size_t argument_space() {
    long space = ::sysconf(_SC_ARG_MAX);
    // POSIX's least value when the system will not say.
    return space > 0 ? static_cast<std::size_t>(space) : 4096;
}

// Each string costs its bytes, a NUL and a pointer: with 8-byte pointers, program "ab" and
// argument "c" take 11 + 10 = 21 bytes before the environment is added.
std::size_t argument_bytes(std::string_view program, const std::vector<std::string>& args) {
    std::size_t total = program.size() + 1 + sizeof(char*);
    for (const std::string& arg : args) total += arg.size() + 1 + sizeof(char*);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        total += std::string_view(*variable).size() + 1 + sizeof(char*);
    }
    return total;
}

unsigned usable_cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // Reached when the affinity call fails, as it does if the kernel's mask is larger than
    // cpu_set_t.
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo) {
    constexpr std::string_view KEY = "MemAvailable:";
    std::size_t at = 0;
    while (at < meminfo.size()) {
        std::size_t end = meminfo.find('\n', at);
        std::string_view line = meminfo.substr(at, end == std::string_view::npos ? end : end - at);
        if (line.starts_with(KEY)) {
            std::string_view rest = line.substr(KEY.size());
            auto kib = leading_number(rest);
            // The unit must be present because the result is scaled from KiB: "2048 kB" gives
            // 2097152 bytes.
            if (!kib || rest.find("kB") == std::string_view::npos) return std::nullopt;
            return *kib * 1024;
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> cgroup_memory_limit(std::string_view proc_self_cgroup,
                                                 const std::string& root) {
    std::optional<std::uint64_t> least;
    std::size_t at = 0;
    while (at < proc_self_cgroup.size()) {
        std::size_t end = proc_self_cgroup.find('\n', at);
        std::string_view line = proc_self_cgroup.substr(
            at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // "hierarchy-id:controllers:path"; the v2 line is "0::path".
        std::size_t first = line.find(':');
        // Splits at the first two colons only, so a colon inside the group's path stays part of
        // it.
        std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second != std::string_view::npos) {
            std::string_view controllers = line.substr(first + 1, second - first - 1);
            std::string_view group = line.substr(second + 1);
            if (line.substr(0, first) == "0" && controllers.empty()) {
                // A v2 hierarchy is mounted at the root itself, or at
                // "unified" beside v1 controllers.
                take_smaller(least, least_limit_up(root, group, "memory.max"));
                // Both places can be tried without knowing the layout, since a file that does not
                // exist adds no limit.
                take_smaller(least, least_limit_up(root + "/unified", group, "memory.max"));
            }
            for (std::string_view rest = controllers; !rest.empty();) {
                std::size_t comma = rest.find(',');
                // Compares whole names between commas, so "cpu,memory" matches on its second round
                // but a longer name containing "memory" does not.
                if (rest.substr(0, comma) == "memory") {
                    take_smaller(least,
                                 least_limit_up(root + "/memory", group, "memory.limit_in_bytes"));
                }
                rest =
                    comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return least;
}

std::optional<std::uint64_t> memory_available() {
    std::optional<std::uint64_t> available;
    if (auto meminfo = read_text("/proc/meminfo")) available = parse_mem_available(*meminfo);
    if (auto groups = read_text("/proc/self/cgroup")) {
        // If MemAvailable could not be read, `available` is still empty here and the cgroup limit
        // stands alone.
        take_smaller(available, cgroup_memory_limit(*groups, "/sys/fs/cgroup"));
    }
    return available;
}

}  // namespace teska::platform
