#include "render/clip_planning.h"

#include <string>
#include <vector>

#include "platform/cancellation.h"
#include "platform/child_pool.h"
#include "platform/utf8.h"
#include "render/clip_probes.h"
#include "render/input_seek.h"
#include "render/messages.h"
#include "render/prober_queries.h"

namespace teska::render {

std::optional<Stop> probe_sources(const manifest::Manifest& manifest, Timeline& timeline,
                                  unsigned jobs) {
    std::vector<platform::Command> commands;
    for (const ClipPlan& plan : timeline.plans) {
        if (plan.source) commands.push_back(source_facts_command(*plan.source));
    }
    std::vector<platform::Finished> answers = platform::run_all_collecting(commands, jobs);
    if (platform::cancelled()) return Stop::cancelled();
    std::size_t answered = 0;
    for (std::size_t i = 0; i < manifest.clips.size(); ++i) {
        const manifest::Clip& clip = manifest.clips[i];
        if (!clip.source) continue;
        const platform::Finished& answer = answers[answered++];
        auto sound = read_audio_probe(answer.end, answer.out, answer.out_cut);
        if (const auto* cause = std::get_if<std::string>(&sound)) {
            Stop stop =
                Stop::failed(CODE_RENDER_FAILED, sound_check_failed_message(clip.clip_id, *cause));
            stop.clip_id = clip.clip_id;
            return stop;
        }
        // It ran: its report is all it wrote.
        take_probe_report(timeline.plans[i], platform::decode_utf8_lossy(answer.out));
    }
    return std::nullopt;
}

}  // namespace teska::render
