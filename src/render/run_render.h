#pragma once

#include <string_view>

#include "events/event_stream.h"
#include "manifest/manifest.h"

namespace teska::render {

// From an admitted manifest to a published file at `output_path`. Returns 0
// after "done", 3 after the one "error" it writes.
int run_render(const manifest::Manifest& manifest, std::string_view output_path,
               events::EventStream& events);

}  // namespace teska::render
