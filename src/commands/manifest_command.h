#pragma once

namespace teska::commands {

// Manifest mode: reads the manifest from standard input, admits and
// validates it, then ends with "validated" or renders it. Returns the exit
// status.
int run_manifest_command();

}  // namespace teska::commands
