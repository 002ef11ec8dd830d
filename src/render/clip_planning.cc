#include "render/clip_planning.h"

#include "platform/cancellation.h"
#include "platform/child_pool.h"
#include "platform/utf8.h"
#include "render/clip_probes.h"

namespace teska::render {

std::optional<std::vector<ClipPlan>> plan_clips(const manifest::Manifest& manifest,
                                                const RenderProfile& profile, AudioProbes probes,
                                                unsigned jobs) {
    std::vector<platform::Finished> answers;
    if (probes == AudioProbes::Run) {
        std::vector<platform::Command> commands;
        for (const manifest::Clip& clip : manifest.clips) {
            if (auto probe = clip_probe_command(clip, profile)) {
                commands.push_back(std::move(*probe));
            }
        }
        answers = platform::run_all_collecting(commands, jobs);
        if (platform::cancelled()) return std::nullopt;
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
        std::optional<std::string> report;
        if (answer.end.ran()) report = platform::decode_utf8_lossy(answer.out);
        plans.push_back(plan_probed_clip(clip, plans.size(), profile, report));
    }
    place_on_timeline(plans, profile);
    return plans;
}

}  // namespace teska::render
