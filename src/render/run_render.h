#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "events/event_stream.h"
#include "manifest/manifest.h"
#include "platform/owned_file.h"
#include "render/stop.h"

namespace teska::render {

// From an admitted manifest to a published file at `output_path`. Returns 0
// after "done", 3 after the one "error" it writes.
int run_render(const manifest::Manifest& manifest, std::string_view output_path,
               events::EventStream& events);

// A formal render refuses a clip without a source.
std::optional<Stop> refuse_placeholders(const manifest::Manifest& manifest);

// What comes before anything is encoded: a formal render's placeholders are
// refused, the output and temporary paths checked against what the render
// reads, the output's directory made and the temporary file claimed.
std::variant<platform::OwnedFile, Stop> claim_temp_file(const manifest::Manifest& manifest,
                                                        std::string_view output_path);

// The one terminal event of a render that did not publish; its exit status.
int report_stop(const Stop& stop, events::EventStream& events);
// The same with the temporary file removed first, or kept if the stop says so.
int finish_with_temp_file(const Stop& stop, platform::OwnedFile& temp, events::EventStream& events);

}  // namespace teska::render
