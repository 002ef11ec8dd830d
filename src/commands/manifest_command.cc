#include "commands/manifest_command.h"

#include <new>
#include <string>
#include <variant>

#include "cli/exit_status.h"
#include "events/event_stream.h"
#include "events/event_types.h"
#include "json/value.h"
#include "manifest/admission.h"
#include "render/messages.h"
#include "render/run_render.h"

namespace teska::commands {

namespace {

// The one report of a run that ran out of memory after the manifest was
// read. What the run had made is gone by now: unwinding ended every child
// and removed every file of the attempt with their owners.
int report_out_of_memory(events::EventStream& events) {
    try {
        events.emit(events::EVENT_ERROR,
                    json::Object{{"code", render::CODE_RENDER_FAILED},
                                 {"message", std::string(render::OUT_OF_MEMORY_MESSAGE)}});
    } catch (const std::bad_alloc&) {
        // Not even the line could be built; the status still says it.
    }
    return cli::STATUS_FAILED;
}

int admit_and_render(const manifest::Manifest& manifest, events::EventStream& events) {
    if (auto status = manifest::admit(manifest, events)) return *status;
    return render::run_render(manifest, *manifest.output, events);
}

int admit_and_step(const manifest::Manifest& manifest, const render::FarmStep& step,
                   events::EventStream& events) {
    if (auto status = manifest::admit(manifest, events, manifest::OutputRule::Required)) {
        return *status;
    }
    return render::run_farm_step(manifest, *manifest.output, step, events);
}

// Reads the manifest and runs `body` on it with its events, ending a run
// that runs out of memory with its one terminal event instead of an abort,
// which would leave the attempt's files behind.
template <typename Body>
int with_manifest(Body body) {
    std::variant<manifest::Manifest, int> read = manifest::read_manifest();
    if (const int* status = std::get_if<int>(&read)) return *status;
    const manifest::Manifest& manifest = std::get<manifest::Manifest>(read);
    events::EventStream events{std::string(manifest.render_id), manifest.attempt};
    try {
        return body(manifest, events);
    } catch (const std::bad_alloc&) {
        return report_out_of_memory(events);
    }
}

}  // namespace

int run_manifest_command() { return with_manifest(admit_and_render); }

int run_farm_command(const render::FarmStep& step) {
    return with_manifest([&step](const manifest::Manifest& manifest, events::EventStream& events) {
        return admit_and_step(manifest, step, events);
    });
}

}  // namespace teska::commands
