#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "events/event_stream.h"
#include "manifest/manifest.h"
#include "platform/owned_file.h"
#include "platform/private_directory.h"
#include "render/stop.h"

namespace teska::render {

// From an admitted manifest to a published file at `output_path`. Returns 0
// after "done", 3 after the one "error" it writes.
int run_render(const manifest::Manifest& manifest, std::string_view output_path,
               events::EventStream& events);

// What an attempt that publishes owns: its temporary file and its private
// directory beside the output.
struct Attempt {
    platform::OwnedFile temp;
    platform::PrivateDirectory own;
};

// A formal render refuses a clip without a source.
std::optional<Stop> refuse_placeholders(const manifest::Manifest& manifest);

// What comes before anything is encoded: placeholders refused, the output
// and temporary paths checked against what the render reads, the output's
// directory made, the temporary file claimed and the private directory made.
std::variant<Attempt, Stop> begin_attempt(const manifest::Manifest& manifest,
                                          std::string_view output_path);

// The one terminal event of a render that did not publish; its exit status.
int report_stop(const Stop& stop, events::EventStream& events);
// The same for an attempt that was begun: its files go first (the temporary
// file stays if the stop keeps it).
int finish_attempt(const Stop& stop, Attempt& attempt, events::EventStream& events);

}  // namespace teska::render
