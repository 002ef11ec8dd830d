#pragma once

namespace teska::events {

// Whether the host still reads standard output, asked without writing to
// it: a pipe or socket whose reader has gone says so when polled. Anything
// else (a file, a terminal, a reader that is merely slow) counts as reading.
bool host_still_reading();

}  // namespace teska::events
