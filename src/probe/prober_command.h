#pragma once

#include <string>

#include "platform/process.h"

namespace teska::probe {

// The prober asked for its JSON report on one file. A relative name that
// begins with "-" goes out as "./" + name so that it is not read as an
// option; a name with a ':' is passed on as it is, so the prober can still be
// asked about a URL.
platform::Command prober_command(std::string program, const std::string& file);

}  // namespace teska::probe
