#pragma once

#include <optional>
#include <variant>

#include "events/event_stream.h"
#include "manifest/manifest.h"

namespace teska::manifest {

// Manifest mode's admission, in two steps.

// Reads the manifest from standard input. The exit status when the run ends
// here (unreadable input, a manifest that cannot be read, each reported as
// such); a manifest too large for the memory the worker may use is
// unreadable input like any other.
std::variant<Manifest, int> read_manifest();

// Whether a manifest without an output is validated (manifest mode) or
// refused (a farm step, whose parts lie beside the output).
enum class OutputRule { Optional, Required };

// Admits and validates the manifest, reporting on `events`. The exit status
// when the run ends here ("validated", a refusal, a host already gone);
// nothing when the manifest is to be rendered to its output.
std::optional<int> admit(const Manifest& manifest, events::EventStream& events,
                         OutputRule output = OutputRule::Optional);

}  // namespace teska::manifest
