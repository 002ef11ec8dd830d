/*
 * Polls standard output with a zero timeout, so the question never makes the caller wait.
 */
#include "events/host_reading.h"

#include <poll.h>
#include <unistd.h>

namespace teska::events {

bool host_still_reading() {
    pollfd output{STDOUT_FILENO, 0, 0};
    // A failed poll (-1) counts as reading, just like no event (0).
    if (::poll(&output, 1, 0) <= 0) return true;
    return (output.revents & (POLLERR | POLLHUP)) == 0;
}

}  // namespace teska::events
