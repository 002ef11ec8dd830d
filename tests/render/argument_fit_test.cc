/*
 * Checks that a command is refused either for one argument that is too long or for arguments that
 * are too long together.
 */
#include "render/argument_fit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system_limits.h"

namespace teska::render {
namespace {

TEST(CommandFits, OneArgumentAndAllOfThem) {
    const std::size_t one = platform::max_argument_length();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool fits;
    };
    // Integer division plus one always passes the total: with a space of 10 and a limit of 4, 10 /
    // 4 + 1 gives 3 arguments, 12 bytes.
    const std::vector<Case> cases = {
        {"short", {"-i", "a.mov"}, true},
        {"one argument at the limit", {std::string(one, 'a')}, true},
        {"one argument past it", {std::string(one + 1, 'a')}, false},
        {"many arguments, none too long, together too many",
         std::vector<std::string>(platform::argument_space() / one + 1, std::string(one, 'a')),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command_fits(platform::Command{"ffmpeg", c.args}), c.fits) << c.name;
    }
}

}  // namespace
}  // namespace teska::render
