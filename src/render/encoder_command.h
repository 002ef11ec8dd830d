#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "render/render_profile.h"

namespace teska::render {

// Numbers as the filter graph takes them: plain decimal integers; doubles in
// their shortest round-trip digits, positional, without a fraction when
// whole ("2", "4.166666666666667"), "inf" and "NaN".
std::string number_text(std::uint64_t n);
std::string number_text(double d);

struct FilterGraph {
    std::string graph;         // the value of -filter_complex
    std::string output_label;  // "[vsub]" with subtitles, else "[vout]"
};

// The picture of one clip read from encoder input `input`, ending in
// [v{input}]: at the profile's rate and size, square pixels, 4:2:0. The input
// number is separate from the plan so that a graph over part of a timeline
// can number its inputs afresh.
std::string video_chain(const RenderProfile& profile, const ClipPlan& plan, std::uint64_t input);

// The sound of one clip, ending in [a{input}]: stereo at 48000 Hz whatever
// the source has, or generated silence.
std::string audio_chain(const ClipPlan& plan, std::uint64_t input);

// Joins [v0][a0] .. [v{clips-1}][a{clips-1}] into [vout][aout]: end to end,
// the sound padded with silence to the length of `frames` output frames, the
// picture tagged BT.709.
std::string output_tail(const RenderProfile& profile, std::uint64_t clips, std::uint64_t frames);

// Every clip cut, scaled, padded and given a sound track, joined end to end,
// with the subtitles burned in when there are any.
FilterGraph build_filter_graph(const RenderProfile& profile, const std::vector<ClipPlan>& plans,
                               std::optional<std::string_view> subtitles);

// The subtitle path as the subtitles filter's option parser must see it:
// '\' -> '/'; "./" before a relative path the filter would open as a URL
// (see cli::read_as_url); then ':' -> "\:", "'" -> "\'", "=" -> "\="; and a
// backslash before each white-space character at either end, which the parser
// would otherwise drop. (Placing it inside the graph's single quotes needs one
// more step; see build_filter_graph.)
std::string escape_subtitle_path(std::string_view path);

// "{output}.tmp-{render_id}.mp4" beside the output. A render id is an
// identity, not a path: each '/' in it is written as '_', so the file stays
// in the output's directory.
std::string temp_output_path(std::string_view output_path, std::string_view render_id);

// The whole encoder run: `program` (looked up once per render by the
// caller), the leading options, one input per clip, the graph, the maps, the
// encoding options, and MP4 written to `written` as the last argument (the
// name the encoder opens its output by, such as a handed descriptor's, which
// says nothing of the format).
platform::Command build_encoder_command(std::string program, const RenderProfile& profile,
                                        const std::vector<ClipPlan>& plans,
                                        std::optional<std::string_view> subtitles,
                                        std::string_view written);

}  // namespace teska::render
