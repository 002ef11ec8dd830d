#include "render/clip_planning.h"

#include "platform/cancellation.h"
#include "platform/child_pool.h"
#include "platform/utf8.h"
#include "render/clip_probes.h"
#include "render/messages.h"
#include "render/prober_queries.h"

namespace teska::render {

std::variant<std::vector<ClipPlan>, Stop> plan_clips(const manifest::Manifest& manifest,
                                                     const RenderProfile& profile,
                                                     AudioProbes probes, unsigned jobs) {
    std::vector<platform::Finished> answers;
    if (probes == AudioProbes::Run) {
        std::vector<platform::Command> commands;
        for (const manifest::Clip& clip : manifest.clips) {
            if (auto probe = clip_probe_command(clip, profile)) {
                commands.push_back(std::move(*probe));
            }
        }
        answers = platform::run_all_collecting(commands, jobs);
        if (platform::cancelled()) return Stop::cancelled();
    }
    std::vector<ClipPlan> plans;
    plans.reserve(manifest.clips.size());
    std::size_t answered = 0;
    for (const manifest::Clip& clip : manifest.clips) {
        if (!clip.source || probes == AudioProbes::Skip) {
            plans.push_back(plan_clip(clip, plans.size(), profile, false));
            continue;
        }
        const platform::Finished& answer = answers[answered++];
        auto sound = read_audio_probe(answer.end, answer.out, answer.out_cut);
        if (const auto* cause = std::get_if<std::string>(&sound)) {
            Stop stop =
                Stop::failed(CODE_RENDER_FAILED, sound_check_failed_message(clip.clip_id, *cause));
            stop.clip_id = clip.clip_id;
            return stop;
        }
        // It ran: its report is all it wrote.
        plans.push_back(
            plan_probed_clip(clip, plans.size(), profile, platform::decode_utf8_lossy(answer.out)));
    }
    place_on_timeline(plans, profile);
    return plans;
}

}  // namespace teska::render
