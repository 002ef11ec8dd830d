#include "render/render_profile.h"

#include <cstdint>

#include "render/command_pieces.h"

namespace teska::render {

namespace {

void take_unsigned(const json::Value* value, std::uint64_t& member) {
    if (value != nullptr && value->is_unsigned()) member = value->as_unsigned();
}

}  // namespace

RenderProfile read_render_profile(const std::optional<json::Value>& profile) {
    RenderProfile result;
    if (!profile || !profile->is_object()) return result;
    take_unsigned(profile->find("width"), result.width);
    take_unsigned(profile->find("height"), result.height);
    const json::Value* fps = profile->find("fps");
    if (fps != nullptr && fps->is_array()) {
        const json::Array& parts = fps->as_array();
        if (parts.size() > 0) take_unsigned(&parts[0], result.fps_num);
        if (parts.size() > 1) take_unsigned(&parts[1], result.fps_den);
    }
    return result;
}

ClipPlan plan_clip(const manifest::Clip& clip, std::uint64_t index, const RenderProfile& profile,
                   bool has_audio) {
    ClipPlan plan;
    plan.index = index;
    plan.source = clip.source;
    const auto& window = clip.source_frames;
    plan.start_frame = window ? (*window)[0] : 0;
    if (window && (*window)[1] > (*window)[0]) {
        plan.frame_count = (*window)[1] - (*window)[0];
    } else {
        plan.frame_count = clip.duration_frames.value_or(0);
    }
    // A window that would end beyond the last frame number runs to it, rather
    // than wrapping round to a small end frame.
    plan.end_frame = plan.frame_count > UINT64_MAX - plan.start_frame
                         ? UINT64_MAX
                         : plan.start_frame + plan.frame_count;
    // Divided by the rate as a double, not multiplied by the denominator:
    // the digits of the graph depend on it.
    double rate = profile.frame_rate();
    plan.duration_seconds = static_cast<double>(plan.frame_count) / rate;
    plan.start_seconds = static_cast<double>(plan.start_frame) / rate;
    plan.audio = clip.source && has_audio ? AudioSource::Source : AudioSource::Silence;
    plan.sound_samples = sound_samples(profile, 0, plan.frame_count);
    return plan;
}

void place_on_timeline(std::vector<ClipPlan>& plans, const RenderProfile& profile) {
    std::uint64_t start = 0;
    for (ClipPlan& plan : plans) {
        plan.timeline_start = start;
        plan.sound_samples = sound_samples(profile, start, plan.frame_count);
        start = plan.frame_count > UINT64_MAX - start ? UINT64_MAX : start + plan.frame_count;
    }
}

std::uint64_t timeline_frames(const std::deque<manifest::Clip>& clips,
                              const RenderProfile& profile) {
    std::uint64_t frames = 0;
    for (const manifest::Clip& clip : clips) {
        std::uint64_t count = plan_clip(clip, 0, profile, false).frame_count;
        frames = count > UINT64_MAX - frames ? UINT64_MAX : frames + count;
    }
    return frames;
}

}  // namespace teska::render
