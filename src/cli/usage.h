#pragma once

#include <string_view>

namespace teska::cli {

// What --help and -h print on standard output: the modes, the environment
// the worker reads, the exit statuses and where the manual is.
std::string_view usage_text();

// The one line on standard error for a person who started the worker at a
// terminal without a manifest: it reads standard input to its end before it
// writes anything, which otherwise looks like a hang.
std::string_view terminal_hint();

}  // namespace teska::cli
