#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace teska::platform {

// What the system allows one new program and how much room this process has.

// The longest single argument (without its terminating NUL) that execve
// takes. Linux refuses a string of 32 pages or more, NUL included, with E2BIG
// whatever the stack limit is.
std::size_t max_argument_length();

// The room execve has for all argument and environment strings together,
// each with its NUL and its pointer (a quarter of the stack limit on Linux).
std::size_t argument_space();

// The bytes that `args` and the current environment take of argument_space().
std::size_t argument_bytes(std::string_view program, const std::vector<std::string>& args);

// The soft limit on open descriptors (RLIMIT_NOFILE); none when unlimited or
// unknown.
std::optional<std::uint64_t> open_files_limit();

// The processors this process may run on (its affinity mask, which is also
// what the tools size their thread pools by); at least 1.
unsigned usable_cores();

// MemAvailable of /proc/meminfo in bytes, from the file's text.
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo);

// The memory limit of the cgroup that `proc_self_cgroup` (the text of
// /proc/self/cgroup) names, read below `root` (normally /sys/fs/cgroup): the
// smallest limit set on that group or any group above it, for the v2
// hierarchy ("memory.max") and the v1 memory controller
// ("memory.limit_in_bytes"). None when no limit is set.
std::optional<std::uint64_t> cgroup_memory_limit(std::string_view proc_self_cgroup,
                                                 const std::string& root);

// The memory this process may still use: the cgroup limit when one is set,
// MemAvailable otherwise, and the smaller of the two when both are known (a
// limit above what the machine has free cannot be used). None when neither
// can be read.
std::optional<std::uint64_t> memory_available();

}  // namespace teska::platform
