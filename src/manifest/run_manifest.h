#pragma once

namespace teska::manifest {

// Manifest mode: reads the manifest from standard input, admits and validates
// it, then ends with "validated" or hands it to the render. Returns the exit
// status.
int run_manifest();

}  // namespace teska::manifest
