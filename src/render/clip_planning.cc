#include "render/clip_planning.h"

#include "platform/cancellation.h"
#include "platform/child_pool.h"
#include "platform/utf8.h"
#include "render/prober_queries.h"

namespace teska::render {

std::optional<std::vector<ClipPlan>> plan_clips(const manifest::Manifest& manifest,
                                                const RenderProfile& profile, AudioProbes probes,
                                                unsigned jobs) {
    std::vector<platform::Finished> answers;
    if (probes == AudioProbes::Run) {
        std::vector<platform::Command> commands;
        for (const manifest::Clip& clip : manifest.clips) {
            if (clip.source) commands.push_back(audio_probe_command(*clip.source));
        }
        answers = platform::run_all_collecting(commands, jobs);
        if (platform::cancelled()) return std::nullopt;
    }
    std::vector<ClipPlan> plans;
    plans.reserve(manifest.clips.size());
    std::size_t answered = 0;
    for (const manifest::Clip& clip : manifest.clips) {
        bool has_audio = false;
        if (clip.source && probes == AudioProbes::Run) {
            const platform::Finished& answer = answers[answered++];
            has_audio =
                answer.end.ran() && lists_audio_stream(platform::decode_utf8_lossy(answer.out));
        }
        plans.push_back(plan_clip(clip, plans.size(), profile, has_audio));
    }
    return plans;
}

}  // namespace teska::render
