#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/render_profile.h"

namespace teska::render {

// The pieces that every encoder command of a render is composed of: the one
// run over the whole timeline (encoder_command.h) and the runs over chunks
// of it and their join (chunked_command.h). Each piece is written once, so
// the two shapes cannot drift apart.

using Args = std::vector<std::string>;

// Numbers as the filter graph takes them: plain decimal integers; doubles in
// their shortest round-trip digits, positional, without a fraction when
// whole ("2", "4.166666666666667"), "inf" and "NaN".
std::string number_text(std::uint64_t n);
std::string number_text(double d);

inline constexpr std::uint64_t MICROSECONDS_PER_SECOND = 1000000;

// A time in whole microseconds as seconds with six decimals ("12.000040"),
// which the tools read back as the same microseconds.
std::string seconds_text(std::uint64_t microseconds);

// The single run's frame time in microseconds at frame `frame`, rounded as
// the concatenation rounds its timestamps.
std::uint64_t frame_time_us(std::uint64_t frame, const RenderProfile& profile);

// The picture of one clip read from encoder input `input`, ending in
// [v{input}]: at the profile's rate and size, square pixels, 4:2:0. The input
// number is separate from the plan so that a graph over part of a timeline
// can number its inputs afresh.
std::string video_chain(const RenderProfile& profile, const ClipPlan& plan, std::uint64_t input);

// The sound of one clip read from encoder input `sound_input` (its own input
// unless its sound is read apart), ending in [a{input}]: stereo at 48000 Hz
// whatever the source has, or generated silence.
std::string audio_chain(const ClipPlan& plan, std::uint64_t input, std::uint64_t sound_input);
inline std::string audio_chain(const ClipPlan& plan, std::uint64_t input) {
    return audio_chain(plan, input, input);
}

// The input each clip's sound is read from when `plans` are encoder inputs
// 0 .. n-1: its own, or for a clip whose sound is read apart, one of the
// inputs after them, in clip order (see append_inputs).
std::vector<std::uint64_t> sound_inputs(std::span<const ClipPlan> plans);

// Every clip's picture and sound chains, each followed by ';', reading
// inputs 0 .. plans.size()-1 in order (and the sound read apart from the
// inputs after them).
std::string clip_chains(const RenderProfile& profile, std::span<const ClipPlan> plans);

// Joins [a0] .. [a{clips-1}] into [aout], end to end, padded with silence to
// `samples` samples: the sound half of join_tail.
std::string sound_join(std::uint64_t clips, std::uint64_t samples);

// Joins [v0] .. [v{clips-1}] into [vout], end to end, timed by their number
// at the profile's rate and tagged BT.709: the picture half of join_tail.
std::string picture_join(const RenderProfile& profile, std::uint64_t clips);

// Joins [v0][a0] .. [v{clips-1}][a{clips-1}] into [vout][aout]: end to end,
// pictures and sounds apart (picture_join, sound_join).
std::string join_tail(const RenderProfile& profile, std::uint64_t clips, std::uint64_t samples);

// The graph's labels of the finished picture without and with subtitles,
// and of the finished sound.
inline constexpr std::string_view PICTURE_LABEL = "[vout]";
inline constexpr std::string_view SUBTITLED_LABEL = "[vsub]";
inline constexpr std::string_view SOUND_LABEL = "[aout]";

struct FilterGraph {
    std::string graph;         // the value of -filter_complex
    std::string output_label;  // "[vsub]" with subtitles, else "[vout]"
};

// A run of consecutive clips of the timeline, encoded apart from the rest:
// its plans, the frames of the timeline before it, its frames and its
// sound's length.
struct TimelinePart {
    std::span<const ClipPlan> plans;
    std::uint64_t start_frame = 0;
    std::uint64_t frames = 0;
    std::uint64_t samples = 0;
};

// The part's length on the timeline's clock: the difference of its two ends'
// rounded frame times, so that the rounding never adds up over many parts.
std::uint64_t part_duration_us(const RenderProfile& profile, const TimelinePart& part);

// The part's filter graph: each clip's chains as the single run builds them,
// reading from the part's own input numbers, joined and ended with
// part.samples of sound; the subtitles are burned in on the timeline's
// clock. The outputs are "[vout]" (or "[vsub]") and "[aout]".
FilterGraph part_graph(const RenderProfile& profile, const TimelinePart& part,
                       std::optional<std::string_view> subtitles);

// The part's pictures alone, as part_graph makes them, subtitles included;
// the output is "[vout]" (or "[vsub]"). It reads only the clips' own inputs.
FilterGraph part_picture_graph(const RenderProfile& profile, const TimelinePart& part,
                               std::optional<std::string_view> subtitles);

// The part's sound alone, as part_graph makes it: each clip's sound chain
// and their join, ended with part.samples; the output is "[aout]".
FilterGraph part_sound_graph(const TimelinePart& part);

// Which of its clips' streams a run reads.
enum class StreamsRead { Pictures, Sound };

// For a run over `plans` (inputs 0 .. n-1 in clip order) that reads only
// `read`: the other stream of each clip whose start is reckoned over the
// streams a run reads (ClipPlan::start_by_streams_read), copied, one packet
// of each and nothing decoded, into an output that writes nothing, so that
// every stamp is the one a run of both gives. Empty when no clip needs it.
Args start_keeping_output(std::span<const ClipPlan> plans, StreamsRead read);

// All that the runs of the part take from the timeline, made in one place:
// their inputs (a decoder thread each: the parts already keep the cores
// busy), the part's graph, its pictures' and its sound's graphs alone (for
// runs that make them apart), and its length. A run of the pictures alone
// takes only the clips' own inputs (the first picture_inputs of `inputs`):
// a sound read apart from its file's start is then decoded only by the run
// of the sound.
struct PartPieces {
    Args inputs;
    std::size_t picture_inputs = 0;
    FilterGraph graph;
    FilterGraph picture_graph;
    FilterGraph sound_graph;
    // What the runs of the pictures and of the sound add after their output
    // (see start_keeping_output).
    Args picture_run_output;
    Args sound_run_output;
    std::uint64_t duration_us = 0;
};
PartPieces part_pieces(const RenderProfile& profile, const TimelinePart& part,
                       std::optional<std::string_view> subtitles);

// The subtitles filter burning in the file at `path`, as it is placed in the
// graph: the path escaped for the filter's option parser (see
// escape_subtitle_path) inside the graph's single quotes.
std::string subtitle_filter(std::string_view path);

// The subtitle path as the subtitles filter's option parser must see it:
// '\' -> '/'; "./" before a relative path the filter would open as a URL
// (see cli::read_as_url); then ':' -> "\:", "'" -> "\'", "=" -> "\="; and a
// backslash before each white-space character at either end, which the parser
// would otherwise drop. (Placing it inside the graph's single quotes needs one
// more step; see subtitle_filter.)
std::string escape_subtitle_path(std::string_view path);

// How many threads each input's decoder runs.
enum class DecoderThreads {
    EncodersChoice,  // as many as the encoder picks
    One,             // one: runs side by side already keep the cores busy
};

// The options every encoder run that reports progress starts with.
void append_leading_options(Args& args);
// One input per clip in order: its source (from the seek point when the plan
// has one, see input_seek.h), or a black picture for a placeholder.
void append_clip_inputs(Args& args, const RenderProfile& profile, std::span<const ClipPlan> plans,
                        DecoderThreads threads);
// A second input of each clip whose sound is read apart, in clip order.
void append_apart_sound_inputs(Args& args, std::span<const ClipPlan> plans, DecoderThreads threads);
// The clips' inputs, then those of the sound read apart.
void append_inputs(Args& args, const RenderProfile& profile, std::span<const ClipPlan> plans,
                   DecoderThreads threads);
// The filter graph as one argument.
void append_graph(Args& args, std::string graph);
// The H.264 encoding of the picture.
void append_video_options(Args& args);
// The AAC encoding of the sound.
void append_aac_options(Args& args);
// The MP4 container's options, the container itself among them.
void append_mp4_options(Args& args);
// The path a tool opens `name` of the directory handed to it as its
// descriptor 3 by (see platform::handed_descriptor_path).
std::string in_private_directory(std::string_view name);
// The file an output is written to, replacing what is there.
void append_output(Args& args, std::string_view path);

}  // namespace teska::render
