#pragma once

#include "render/farm_task.h"

namespace teska::commands {

// Manifest mode: reads the manifest from standard input, admits and
// validates it, then ends with "validated" or renders it. Returns the exit
// status.
int run_manifest_command();

// The same for one farm step (see render/farm_task.h): the manifest must
// name its output. Returns the exit status.
int run_farm_command(const render::FarmStep& step);

}  // namespace teska::commands
