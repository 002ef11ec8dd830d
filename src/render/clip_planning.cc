#include "render/clip_planning.h"

#include "platform/cancellation.h"
#include "platform/child_pool.h"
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
            if (clip.source) commands.push_back(audio_probe_command(*clip.source));
        }
        answers = platform::run_all_collecting(commands, jobs);
        if (platform::cancel_signal() != 0) return Stop::cancelled();
    }
    std::vector<ClipPlan> plans;
    plans.reserve(manifest.clips.size());
    std::size_t answered = 0;
    for (const manifest::Clip& clip : manifest.clips) {
        bool has_audio = false;
        if (clip.source && probes == AudioProbes::Run) {
            const platform::Finished& answer = answers[answered++];
            auto sound = read_audio_probe(answer.end, answer.out);
            if (const auto* cause = std::get_if<std::string>(&sound)) {
                Stop stop = Stop::failed(CODE_RENDER_FAILED,
                                         sound_check_failed_message(clip.clip_id, *cause));
                stop.clip_id = clip.clip_id;
                return stop;
            }
            has_audio = std::get<bool>(sound);
        }
        plans.push_back(plan_clip(clip, plans.size(), profile, has_audio));
    }
    return plans;
}

}  // namespace teska::render
