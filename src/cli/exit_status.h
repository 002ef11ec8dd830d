#pragma once

namespace teska::cli {

// The process exit statuses, the same in every mode.
inline constexpr int STATUS_OK = 0;
// The input was not taken: a command-line error, unreadable standard input,
// a text that is not a manifest, another protocol.
inline constexpr int STATUS_NOT_TAKEN = 2;
// The job was taken and then refused or failed (and a failed probe).
inline constexpr int STATUS_FAILED = 3;

}  // namespace teska::cli
