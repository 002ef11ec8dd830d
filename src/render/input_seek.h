#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "render/render_profile.h"

namespace teska::render {

// Reading a clip's source from shortly before its window instead of from the
// start of the file. The encoder seeks to the last keyframe at or before the
// seek point, and the input's clock is shifted back by exactly the seek point,
// so every frame keeps the time the whole file gives it: the rate filter picks
// the same source frame for every output frame and the sound is cut at the
// same sample. Only the decoding of the file's head is saved.

// Windows starting this far into their source are read by seeking.
inline constexpr double SEEK_FROM_SECONDS = 3.0;
// How far before the window the input starts: more than half an output frame
// (the rate filter's rounding) and the sound decoder's warm-up.
inline constexpr double SEEK_MARGIN_SECONDS = 1.0;

// What the prober says of a source: what the seek decision needs, and how
// the clip's picture and sound are to be made (clip_probes.h).
struct SourceFacts {
    std::string format_name;        // "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", ...
    std::string video_codec;        // of the first video stream; empty without one
    bool has_audio = false;         // any audio stream
    std::string audio_codec;        // of the first audio stream
    std::string audio_sample_rate;  // as the prober writes it, "48000"
    std::string audio_time_base;    // "1/48000"
    // The audio stream the clip's sound comes from (the one marked default,
    // else the first) is audio stream number `audio_stream`; its codec,
    // rate, time base and channels are the ones above.
    std::uint64_t audio_stream = 0;
    std::uint64_t audio_channels = 0;  // 0: not said
    // Of the first video stream, from its field order, transfer and range.
    Scan scan = Scan::Progressive;
    Transfer transfer = Transfer::Standard;
    bool full_range = false;
    bool still = false;  // one picture standing for the file: an audio file's cover art
};

// Whether a clip's window starts far enough into a source to ask about seeking.
bool may_seek(const ClipPlan& plan);

// The prober's command for the facts, and the facts in its report (none when
// it could not be run or is no report of this shape).
platform::Command source_facts_command(std::string_view source);
std::optional<SourceFacts> read_source_facts(const std::optional<std::string>& report);

// Sets plan.seek_us and plan.sound_apart for a clip whose source the facts
// describe; leaves the plan reading the whole file where exactness is not
// shown for the kind of source:
// - pictures are seeked only in MP4/QuickTime and Matroska/WebM files and for
//   the codecs whose keyframes the demuxer marks reliably (H.264, HEVC,
//   ProRes, DNxHD, MJPEG, MPEG-4 part 2);
// - sound is read from the seeked input only when it is PCM at 48000 Hz
//   stamped in samples: nothing is resampled and no decoder state reaches
//   back before the seek point. Other sound (AAC fills some bands with noise
//   from a generator that runs from the first frame; rounded stamps start a
//   different sample grid) is read from a second input of the same source
//   that is not seeked, as if the picture were not.
void plan_seek(ClipPlan& plan, const SourceFacts& facts);

}  // namespace teska::render
