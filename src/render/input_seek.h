#pragma once

#include <cstdint>

#include "render/clip_probes.h"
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

// Whether a clip's window starts far enough into a source to ask about seeking.
bool may_seek(const ClipPlan& plan);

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

// Whether the tools reckon the start of a file of this format over every
// stream (MP4/QuickTime, Matroska/WebM), the formats that are seeked.
bool start_over_every_stream(const SourceFacts& facts);

}  // namespace teska::render
