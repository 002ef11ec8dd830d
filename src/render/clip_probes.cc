#include "render/clip_probes.h"

#include "render/input_seek.h"
#include "render/prober_queries.h"

namespace teska::render {

std::optional<platform::Command> clip_probe_command(const manifest::Clip& clip,
                                                    const RenderProfile& profile) {
    if (!clip.source) return std::nullopt;
    if (may_seek(plan_clip(clip, 0, profile, false))) return source_facts_command(*clip.source);
    return audio_probe_command(*clip.source);
}

ClipPlan plan_probed_clip(const manifest::Clip& clip, std::uint64_t index,
                          const RenderProfile& profile, const std::optional<std::string>& report) {
    ClipPlan plan = plan_clip(clip, index, profile, false);
    if (!clip.source) return plan;
    if (!may_seek(plan)) return plan_clip(clip, index, profile, lists_audio_stream(report));
    std::optional<SourceFacts> facts = read_source_facts(report);
    // A report of another shape still says whether there is sound, as the
    // plain question's does.
    plan = plan_clip(clip, index, profile, facts ? facts->has_audio : lists_audio_stream(report));
    if (facts) plan_seek(plan, *facts);
    return plan;
}

}  // namespace teska::render
