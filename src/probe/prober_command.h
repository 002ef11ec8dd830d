#pragma once

#include <string>

#include "platform/process.h"

namespace teska::probe {

// The file argument as the prober is to receive it. A relative name that
// begins with "-" would be read as an option, so it goes out as "./" + name,
// which names the same file; everything else, the empty name included, is
// passed unchanged.
std::string prober_file_argument(const std::string& file);

// The prober asked for its JSON report on one file.
platform::Command prober_command(std::string program, const std::string& file);

}  // namespace teska::probe
