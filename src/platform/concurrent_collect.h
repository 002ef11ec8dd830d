#pragma once

#include <poll.h>

#include <variant>
#include <vector>

#include "platform/process.h"

namespace teska::platform {

// Runs every command as run_collect(command, InputMode::Empty,
// OutputMode::Collect, ErrorMode::Drop) would, at most `jobs` at a time, and
// gives the results in the order of `commands`. Once a cancel signal has
// arrived nothing more is started, the running commands are ended (as Child
// ends a child on cancellation) and every command without a result gets an
// error without code.
std::vector<std::variant<Collected, OsError>> run_collect_concurrently(
    const std::vector<Command>& commands, unsigned jobs);

// Waits until one of `fds` is readable or at its end, or a cancel signal has
// arrived; sets each entry's revents. EINTR is retried. False with errno on a
// failure of poll.
bool wait_for_any(std::vector<struct pollfd>& fds);

}  // namespace teska::platform
