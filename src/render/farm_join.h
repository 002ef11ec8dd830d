#pragma once

#include <string_view>

#include "events/event_stream.h"
#include "manifest/manifest.h"

namespace teska::render {

// The farm steps around the chunks (see farm_task.h); each returns the exit
// status after its events.

// How the timeline is cut: a "validated" event that also gives "chunks",
// "chunk_clips" and "cpus_per_chunk".
int report_plan(const manifest::Manifest& manifest, events::EventStream& events);

// Joins every chunk's kept parts into the output, as the one-process chunked
// render joins its own, and publishes it the same way. A chunk whose record
// is missing, failed or does not vouch for its files ends the join with a
// message naming it; the parts then go, as they go after "done". A
// cancelled join keeps them for the next attempt.
int run_join(const manifest::Manifest& manifest, std::string_view output_path,
             events::EventStream& events);

// Removes the parts of a render that was given up.
int drop_parts(const manifest::Manifest& manifest, std::string_view output_path,
               events::EventStream& events);

}  // namespace teska::render
