#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "manifest/manifest.h"

namespace teska::render {

// The plan of a render: the output format read from the manifest's
// profile, and one plan per clip.

// The output format of one render.
struct RenderProfile {
    std::uint64_t width = 1280;
    std::uint64_t height = 720;
    std::uint64_t fps_num = 24;
    std::uint64_t fps_den = 1;

    // Infinite for a zero denominator, undefined for 0/0; both are written
    // into the graph as they are and left for the encoder to refuse.
    double frame_rate() const {
        return static_cast<double>(fps_num) / static_cast<double>(fps_den);
    }

    friend bool operator==(const RenderProfile&, const RenderProfile&) = default;
};

enum class AudioSource { Source, Silence };

// How a source's pictures were scanned, by the order of their fields in time.
enum class Scan { Progressive, TopFieldFirst, BottomFieldFirst };

// The transfer curve of a source's pictures: standard dynamic range, or one of
// the two HDR curves (PQ, HLG).
enum class Transfer { Standard, Pq, Hlg };

// What the prober says of a source that decides how its clip is cut: its first
// video stream and the audio stream the clip's sound comes from.
struct SourceFacts {
    bool has_audio = false;
    std::uint64_t audio_channels = 0;  // 0: not said
    Scan scan = Scan::Progressive;
    Transfer transfer = Transfer::Standard;
    bool full_range = false;

    friend bool operator==(const SourceFacts&, const SourceFacts&) = default;
};

// One clip as the encoder sees it: input number `index`, a frame window at
// the output frame rate, and where its sound comes from.
struct ClipPlan {
    std::uint64_t index = 0;
    std::optional<std::string_view> source;  // none: a black placeholder
    std::uint64_t start_frame = 0;
    std::uint64_t frame_count = 0;
    std::uint64_t end_frame = 0;
    double duration_seconds = 0;
    double start_seconds = 0;
    AudioSource audio = AudioSource::Silence;
    // Frames of the timeline before this clip: the clip's sound spans the
    // 48000 Hz samples between its picture's start and end there.
    std::uint64_t timeline_start = 0;
    std::uint64_t sound_samples = 0;
    // From the prober (placeholders keep the defaults).
    Scan scan = Scan::Progressive;
    Transfer transfer = Transfer::Standard;
    bool full_range = false;
    std::uint64_t audio_channels = 0;
};

// Members "width", "height" and "fps" [num, den]; each one that is not an
// unsigned integer (absent, a string, a fraction, an exponent, -0, ...) keeps
// its default. No range is checked.
RenderProfile read_render_profile(const std::optional<json::Value>& profile);

// `facts` is what the prober (prober_queries.h) said of the clip's source; it is not consulted
// for a placeholder, which always gets black and silence. `timeline_start` is the sum of the
// windows of the clips before it (see timeline_end).
ClipPlan plan_clip(const manifest::Clip& clip, std::uint64_t index, const RenderProfile& profile,
                   const SourceFacts& facts, std::uint64_t timeline_start);
// The same for a source that is known only to have audio or not, first on the timeline.
ClipPlan plan_clip(const manifest::Clip& clip, std::uint64_t index, const RenderProfile& profile,
                   bool has_audio);

// Frames of the timeline up to the end of the last of `plans` (at most the
// largest frame number).
std::uint64_t timeline_end(const std::vector<ClipPlan>& plans);

// The frames of the whole timeline, as the plans of its clips count them;
// the largest number when they would add up beyond it.
std::uint64_t timeline_frames(const std::deque<manifest::Clip>& clips,
                              const RenderProfile& profile);

}  // namespace teska::render
