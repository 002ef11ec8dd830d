/*
 * Clips are walked twice: the first pass gathers an audio probe for each clip with a source, the
 * second pairs the answers with their clips and builds the plans.
 */
#include "render/clip_plans.h"

#include <string>

#include "platform/cancellation.h"
#include "platform/child_pool.h"
#include "render/messages.h"
#include "render/prober_queries.h"

namespace teska::render {

std::variant<std::vector<ClipPlan>, Stop> plan_clips(const manifest::Manifest& manifest,
                                                     const RenderProfile& profile, unsigned jobs) {
    std::vector<platform::Command> probes;
    for (const manifest::Clip& clip : manifest.clips) {
        if (clip.source) probes.push_back(audio_probe_command(*clip.source));
    }
    std::vector<platform::Finished> results = platform::run_all_collecting(probes, jobs);
    // Checked before any answer is read, so a cancel is not reported as a failed sound check.
    if (platform::cancel_signal() != 0) return Stop::cancelled();
    std::vector<ClipPlan> plans;
    plans.reserve(manifest.clips.size());
    // Counts answers, not clips: for source, placeholder, source, the third clip reads results[1].
    // Both loops must skip the same clips.
    std::size_t probed = 0;
    for (const manifest::Clip& clip : manifest.clips) {
        bool has_audio = false;
        if (clip.source) {
            const platform::Finished& probe = results[probed++];
            auto answer = read_audio_probe(probe.end, probe.out);
            if (const auto* cause = std::get_if<std::string>(&answer)) {
                Stop stop = Stop::failed(CODE_RENDER_FAILED,
                                         sound_check_failed_message(clip.clip_id, *cause));
                stop.clip_id = clip.clip_id;
                return stop;
            }
            has_audio = std::get<bool>(answer);
        }
        // The size before this push is the clip's index, placeholders included.
        plans.push_back(plan_clip(clip, plans.size(), profile, has_audio));
    }
    return plans;
}

}  // namespace teska::render
