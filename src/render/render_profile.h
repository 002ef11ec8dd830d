#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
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

// A clip's source as every tool that reads it is given it: the argument that
// names it as a local file (see cli::file_argument) and whether that
// argument reads as a numbered sequence of images. Formed once, from the
// manifest's path, where the clip is planned.
struct SourceInput {
    std::string argument;
    bool image_sequence = false;

    template <class Path>
    requires std::convertible_to<const Path&, std::string_view> SourceInput(
        const Path& path) {  // a path is a source input: the plan forms it
        form(path);
    }

  private:
    void form(std::string_view path);
};

// One clip as the encoder sees it: input number `index`, a frame window at
// the output frame rate, and where its sound comes from.
struct ClipPlan {
    std::uint64_t index = 0;
    std::optional<SourceInput> source;  // none: a black placeholder
    std::uint64_t start_frame = 0;
    std::uint64_t frame_count = 0;
    std::uint64_t end_frame = 0;
    double duration_seconds = 0;
    double start_seconds = 0;
    AudioSource audio = AudioSource::Silence;
    // The input reads from this time on (microseconds on the file's clock)
    // instead of from the start; see input_seek.h.
    std::optional<std::uint64_t> seek_us;
    // The sound comes from a second input of the source that is not seeked.
    bool sound_apart = false;
    // Frames of the timeline before this clip, and the 48000 Hz samples its
    // sound lasts: those between its picture's start and end there (see
    // place_on_timeline; a plan not placed counts as standing first).
    std::uint64_t timeline_start = 0;
    std::uint64_t sound_samples = 0;
    // What the prober said of the source's first video and audio streams
    // (see clip_probes.h); placeholders keep the defaults.
    Scan scan = Scan::Progressive;
    Transfer transfer = Transfer::Standard;
    bool full_range = false;
    std::uint64_t audio_channels = 0;  // 0: not said
    std::uint64_t audio_stream = 0;    // which of the source's audio streams
    bool still = false;                // the picture is one still (cover art)
    bool yuv_picture = false;          // the prober named a YUV pixel format
    // The tools count every stamp of the file from its start as reckoned
    // over the streams a run reads (MPEG-TS and other formats whose stamps
    // may jump): a run that reads only its pictures or only its sound must
    // still read the other stream, or both shift by the gap between their
    // starts. False where the prober named MP4/QuickTime or Matroska, whose
    // start is reckoned over every stream.
    bool start_by_streams_read = true;
};

// Members "width", "height" and "fps" [num, den]; each one that is not an
// unsigned integer (absent, a string, a fraction, an exponent, -0, ...) keeps
// its default. No range is checked.
RenderProfile read_render_profile(const std::optional<json::Value>& profile);

// `has_audio` is what the audio probe (prober_queries.h) said of the clip's source; it is not
// consulted for a placeholder, which always gets silence.
ClipPlan plan_clip(const manifest::Clip& clip, std::uint64_t index, const RenderProfile& profile,
                   bool has_audio);

// Gives each plan its place on the timeline of `plans` in order, and its
// sound the samples between its picture's start and end there: both ends are
// rounded to the 48000 Hz grid, not the length, so that at rates where a frame
// is no whole number of samples the lengths never add up over many clips.
void place_on_timeline(std::vector<ClipPlan>& plans, const RenderProfile& profile);

// The sound's sample rate, whatever the sources have.
inline constexpr std::uint64_t AUDIO_RATE = 48000;

// The samples of sound that frames [first_frame, first_frame + frames) of
// the timeline span at AUDIO_RATE: the difference of the two ends' positions,
// each rounded to the nearest sample, so that lengths of consecutive runs add
// up to the whole timeline's at rates where a frame is no whole number of
// samples. A rate that gives no finite length gives 0.
std::uint64_t sound_samples(const RenderProfile& profile, std::uint64_t first_frame,
                            std::uint64_t frames);

// One render's timeline: every clip's plan in order, the frames of the whole
// (the largest number when they would add up beyond it) and the samples its
// sound lasts. Made once, before any tool runs; the probes complete the
// plans, and every later stage reads it.
struct Timeline {
    std::vector<ClipPlan> plans;
    std::uint64_t frames = 0;
    std::uint64_t samples = 0;
};

// The manifest's clips planned silent and placed on the timeline.
Timeline plan_timeline(const std::deque<manifest::Clip>& clips, const RenderProfile& profile);

// The timeline that `plans` make up as they stand (placed or not).
Timeline timeline_of(std::vector<ClipPlan> plans, const RenderProfile& profile);

}  // namespace teska::render
