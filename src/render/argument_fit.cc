/*
 * Measures a command before it is started against two separate limits, its longest single argument
 * and its total size, so that a caller can choose another form in time.
 */
#include "render/argument_fit.h"

#include <algorithm>

#include "platform/system_limits.h"

namespace teska::render {

namespace {

std::size_t longest_argument(const platform::Command& command) {
    std::size_t longest = 0;
    for (const std::string& arg : command.args) longest = std::max(longest, arg.size());
    return longest;
}

}  // namespace

bool command_fits(const platform::Command& command) {
    return longest_argument(command) <= platform::max_argument_length() &&
           platform::argument_bytes(command.program, command.args) <= platform::argument_space();
}

}  // namespace teska::render
