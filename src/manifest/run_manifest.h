#pragma once

#include <optional>

#include "render/farm_task.h"

namespace teska::manifest {

// Manifest mode: reads the manifest from standard input, admits and validates
// it, then ends with "validated" or hands it to the render, or, given a farm
// step, to that step (which needs the manifest's output). Returns the exit
// status.
int run_manifest(std::optional<render::FarmStep> step = std::nullopt);

}  // namespace teska::manifest
