#include "render/clip_probes.h"

#include "render/input_seek.h"
#include "render/prober_queries.h"

namespace teska::render {

std::optional<platform::Command> clip_probe_command(const manifest::Clip& clip,
                                                    const RenderProfile& profile) {
    (void)profile;
    // Every source is asked the same: whether its pictures are interlaced or
    // HDR and how many channels its sound has decide its chains wherever
    // its window starts.
    if (!clip.source) return std::nullopt;
    return source_facts_command(*clip.source);
}

void take_probe_report(ClipPlan& plan, const std::optional<std::string>& report) {
    std::optional<SourceFacts> facts = read_source_facts(report);
    // A report of another shape still says whether there is sound, as the
    // plain question's does; nothing else is taken from it.
    bool has_audio = facts ? facts->has_audio : lists_audio_stream(report);
    plan.audio = has_audio ? AudioSource::Source : AudioSource::Silence;
    if (!facts) return;
    plan.scan = facts->scan;
    plan.transfer = facts->transfer;
    plan.full_range = facts->full_range;
    plan.audio_channels = facts->audio_channels;
    plan.audio_stream = facts->audio_stream;
    plan.still = facts->still;
    // A still is one picture at the file's start: a seek would pass it.
    if (!plan.still) plan_seek(plan, *facts);
}

ClipPlan plan_probed_clip(const manifest::Clip& clip, std::uint64_t index,
                          const RenderProfile& profile, const std::optional<std::string>& report) {
    ClipPlan plan = plan_clip(clip, index, profile, false);
    if (clip.source) take_probe_report(plan, report);
    return plan;
}

}  // namespace teska::render
