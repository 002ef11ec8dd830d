#include "render/render_profile.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "cli/tool_arguments.h"

namespace teska::render {

void SourceInput::form(std::string_view path) {
    argument = cli::file_argument(path, cli::ColonPaths::AsFiles);
    image_sequence = cli::read_as_image_sequence(argument);
}

namespace {

void take_unsigned(const json::Value* value, std::uint64_t& member) {
    if (value != nullptr && value->is_unsigned()) member = value->as_unsigned();
}

// Samples of sound in the first `frames` output frames, to the nearest; 0
// for a rate that gives no finite length.
std::uint64_t samples_before(const RenderProfile& profile, std::uint64_t frames) {
    constexpr double MAX_SAMPLES = 9e18;  // what the filter's 64-bit signed option holds
    constexpr std::uint64_t EXACT_UP_TO = std::uint64_t{1} << 40;
    if (frames < EXACT_UP_TO && profile.fps_den < EXACT_UP_TO && profile.fps_num > 0) {
        // frames * 48000 * den / num rounded half up, free of a double's
        // rounding (which can fall either side of a half).
        __extension__ using Wide = unsigned __int128;
        Wide scaled = Wide{frames} * AUDIO_RATE * profile.fps_den;
        Wide rounded = (2 * scaled + profile.fps_num) / (2 * Wide{profile.fps_num});
        return static_cast<std::uint64_t>(std::min(rounded, static_cast<Wide>(MAX_SAMPLES)));
    }
    double samples =
        static_cast<double>(frames) / profile.frame_rate() * static_cast<double>(AUDIO_RATE);
    if (!(samples >= 0)) return 0;
    return static_cast<std::uint64_t>(std::min(samples, MAX_SAMPLES) + 0.5);
}

}  // namespace

std::uint64_t sound_samples(const RenderProfile& profile, std::uint64_t first_frame,
                            std::uint64_t frames) {
    std::uint64_t end = frames > UINT64_MAX - first_frame ? UINT64_MAX : first_frame + frames;
    return samples_before(profile, end) - samples_before(profile, first_frame);
}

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

Timeline plan_timeline(const std::deque<manifest::Clip>& clips, const RenderProfile& profile) {
    std::vector<ClipPlan> plans;
    plans.reserve(clips.size());
    for (const manifest::Clip& clip : clips) {
        plans.push_back(plan_clip(clip, plans.size(), profile, false));
    }
    place_on_timeline(plans, profile);
    return timeline_of(std::move(plans), profile);
}

Timeline timeline_of(std::vector<ClipPlan> plans, const RenderProfile& profile) {
    std::uint64_t frames = 0;
    for (const ClipPlan& plan : plans) {
        frames = plan.frame_count > UINT64_MAX - frames ? UINT64_MAX : frames + plan.frame_count;
    }
    std::uint64_t samples = sound_samples(profile, 0, frames);
    return Timeline{std::move(plans), frames, samples};
}

}  // namespace teska::render
