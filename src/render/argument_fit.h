#pragma once

#include "platform/process.h"

namespace teska::render {

// Whether a command fits execve's limits: each argument, and all of them
// with the environment.
bool command_fits(const platform::Command& command);

}  // namespace teska::render
