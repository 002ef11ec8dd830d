/*
 * Decides whether a clip's source is read from a point shortly before its window, and whether its
 * sound then needs a separate, unseeked input. The decision rests on exact matches against short
 * lists, so an unlisted format or codec is read whole.
 */
#include "render/input_seek.h"

#include <array>
#include <cmath>

namespace teska::render {

namespace {

constexpr double MICROSECONDS = 1e6;

constexpr std::array<std::string_view, 2> SEEKABLE_FORMATS = {"mov,mp4,m4a,3gp,3g2,mj2",
                                                              "matroska,webm"};
constexpr std::array<std::string_view, 6> SEEKABLE_VIDEO = {"h264",  "hevc",  "prores",
                                                            "dnxhd", "mjpeg", "mpeg4"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    for (std::string_view entry : list) {
        if (entry == name) return true;
    }
    return false;
}

bool sound_seeks_exactly(const SourceFacts& facts) {
    return facts.audio_codec.starts_with("pcm_") && facts.audio_sample_rate == "48000" &&
           facts.audio_time_base == "1/48000";
}

}  // namespace

bool may_seek(const ClipPlan& plan) {
    // NaN fails the comparison; infinity passes it and is caught by isfinite.
    return plan.source && plan.start_seconds >= SEEK_FROM_SECONDS &&
           std::isfinite(plan.start_seconds);
}

bool start_over_every_stream(const SourceFacts& facts) {
    return listed(SEEKABLE_FORMATS, facts.format_name);
}

void plan_seek(ClipPlan& plan, const SourceFacts& facts) {
    // Cleared first, so an early return leaves no earlier decision standing.
    plan.seek_us.reset();
    plan.sound_apart = false;
    if (!may_seek(plan) || !start_over_every_stream(facts) ||
        !listed(SEEKABLE_VIDEO, facts.video_codec)) {
        return;
    }
    // A start of 12.5 s gives 11500000. may_seek guarantees at least 3 s, so the value is positive
    // before the unsigned cast.
    double seek = std::floor((plan.start_seconds - SEEK_MARGIN_SECONDS) * MICROSECONDS);
    plan.seek_us = static_cast<std::uint64_t>(seek);
    plan.sound_apart = plan.audio == AudioSource::Source && !sound_seeks_exactly(facts);
}

}  // namespace teska::render
