#include "render/clip_planning.h"

#include <map>
#include <optional>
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
    // A source that several clips name (rushes that a timeline cuts again
    // and again) is asked once: the same question of the same file has one
    // answer, and every run of the prober costs about 0.1 s of a core.
    std::vector<platform::Command> commands;
    std::vector<std::optional<std::size_t>> answer_of(timeline.plans.size());
    std::map<std::vector<std::string>, std::size_t> asked;
    for (std::size_t i = 0; i < timeline.plans.size(); ++i) {
        const ClipPlan& plan = timeline.plans[i];
        if (!plan.source) continue;
        platform::Command command = source_facts_command(*plan.source);
        auto [at, first] = asked.try_emplace(command.args, commands.size());
        if (first) commands.push_back(std::move(command));
        answer_of[i] = at->second;
    }
    std::vector<platform::Finished> answers = platform::run_all_collecting(commands, jobs);
    if (platform::cancelled()) return Stop::cancelled();
    for (std::size_t i = 0; i < timeline.plans.size(); ++i) {
        if (!answer_of[i]) continue;
        const platform::Finished& answer = answers[*answer_of[i]];
        const manifest::Clip& clip = manifest.clips[i];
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
