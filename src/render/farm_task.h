#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "events/event_stream.h"
#include "manifest/manifest.h"

namespace teska::render {

// One step of a render whose chunks are separate processes, as a farm runs
// them: the plan (how many chunks, for the scheduler), one chunk rendered
// into its kept parts, the join of all of them into the output, and the
// removal of the parts of a render that was given up.
struct FarmStep {
    enum class Kind { Plan, Chunk, Join, Drop };
    Kind kind = Kind::Plan;
    std::uint64_t chunk = 0;  // for Kind::Chunk
};

// "plan", "join", "drop" or a chunk number in plain decimal digits.
std::optional<FarmStep> parse_farm_step(std::string_view text);

// Runs the step for a manifest that was taken and names its output; writes
// the step's events and returns the exit status.
int run_farm_step(const manifest::Manifest& manifest, std::string_view output_path,
                  const FarmStep& step, events::EventStream& events);

}  // namespace teska::render
