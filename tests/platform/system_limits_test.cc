// Reading the memory this process may use: MemAvailable and cgroup limits of
// both hierarchies, nested groups included, laid out in a scratch tree.

#include "platform/system_limits.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <variant>

#include "platform/process.h"
#include "support/harness.h"

namespace teska::platform {
namespace {

using teska::testing::TempDir;

TEST(SystemLimits, MemAvailableIsReadInBytes) {
    EXPECT_EQ(parse_mem_available("MemTotal:       24576000 kB\nMemFree: 1 kB\n"
                                  "MemAvailable:   24206896 kB\nBuffers: 5 kB\n"),
              std::uint64_t{24206896} * 1024);
    EXPECT_EQ(parse_mem_available("MemTotal: 1 kB\n"), std::nullopt);
    EXPECT_EQ(parse_mem_available("MemAvailable: many\n"), std::nullopt);
}

TEST(SystemLimits, TheSmallestLimitOnTheWayUpCounts) {
    TempDir root;
    // v1: a limit on the parent, "no limit" on the group itself.
    root.write("memory/farm/memory.limit_in_bytes", "8589934592\n");
    root.write("memory/farm/job7/memory.limit_in_bytes", "9223372036854771712\n");
    // v2 in the unified mount of a hybrid machine: the group's own limit is smaller.
    root.write("unified/slurm/memory.max", "max\n");
    root.write("unified/slurm/job7/memory.max", "4294967296\n");

    struct Case {
        std::string cgroup;
        std::optional<std::uint64_t> limit;
    };
    const Case cases[] = {
        {"4:memory:/farm/job7\n0::/\n", std::uint64_t{8589934592}},
        {"4:cpu,memory:/farm/job7\n", std::uint64_t{8589934592}},
        {"4:memory:/farm/job7\n0::/slurm/job7\n", std::uint64_t{4294967296}},
        {"0::/slurm\n", std::nullopt},
        {"4:cpu:/farm/job7\n", std::nullopt},
        {"4:memory:/elsewhere\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cgroup_memory_limit(c.cgroup, root.path()), c.limit) << c.cgroup;
    }
}

TEST(SystemLimits, TheLongestArgumentIsTheLongestExecveTakes) {
    const std::size_t longest = max_argument_length();
    for (std::size_t length : {longest, longest + 1}) {
        auto spawned = spawn(Command{"/bin/true", {std::string(length, 'x')}}, InputMode::Empty,
                             OutputMode::Null);
        if (length == longest) {
            ASSERT_TRUE(std::holds_alternative<Child>(spawned)) << length;
            auto status = std::get<Child>(spawned).wait();
            EXPECT_TRUE(std::get<ExitStatus>(status).success());
        } else {
            ASSERT_TRUE(std::holds_alternative<OsError>(spawned)) << length;
            EXPECT_EQ(std::get<OsError>(spawned).code, E2BIG);
        }
    }
}

}  // namespace
}  // namespace teska::platform
