#include "render/command_pieces.h"

#include <algorithm>
#include <cmath>

#include "cli/tool_arguments.h"
#include "json/writer.h"
#include "platform/process.h"
#include "render/input_seek.h"

namespace teska::render {

std::string number_text(std::uint64_t n) { return std::to_string(n); }

std::string number_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return "inf";
    if (d == 0) return "0";
    return json::positional_digits(json::shortest_digits(std::fabs(d)));
}

namespace {

std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == from) {
            out.append(to);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The filter's option parser drops white space at either end of a value
// unless it is escaped; inside the name it is kept as it is.
std::string escape_end_white_space(std::string_view text) {
    auto is_white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t begin = 0;
    while (begin < text.size() && is_white(text[begin])) ++begin;
    std::size_t end = text.size();
    while (end > begin && is_white(text[end - 1])) --end;
    std::string out;
    out.reserve(text.size() + 2 * (begin + text.size() - end));
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i < begin || i >= end) out.push_back('\\');
        out.push_back(text[i]);
    }
    return out;
}

std::string placeholder_picture(const RenderProfile& profile) {
    return "color=c=black:s=" + number_text(profile.width) + "x" + number_text(profile.height) +
           ":r=" + number_text(profile.fps_num) + "/" + number_text(profile.fps_den);
}

}  // namespace

std::string seconds_text(std::uint64_t microseconds) {
    std::string fraction = std::to_string(microseconds % MICROSECONDS_PER_SECOND);
    fraction.insert(0, 6 - fraction.size(), '0');
    return std::to_string(microseconds / MICROSECONDS_PER_SECOND) + "." + fraction;
}

std::uint64_t frame_time_us(std::uint64_t frame, const RenderProfile& profile) {
    double rate = profile.frame_rate();
    if (!(rate > 0) || std::isinf(rate)) return 0;
    return static_cast<std::uint64_t>(std::llround(
        static_cast<double>(frame) * static_cast<double>(MICROSECONDS_PER_SECOND) / rate));
}

namespace {

// One frame for each field, so that the frame-rate conversion after it picks
// whole moments and no output frame holds two of them. yadif, because where
// the two fields of a frame disagree it interpolates within the field even
// when the picture looks still from one frame to the next (a motion-adaptive
// filter such as bwdif weaves those back together).
std::string deinterlace(Scan scan) {
    if (scan == Scan::Progressive) return "";
    return std::string("yadif=mode=send_field:parity=") +
           (scan == Scan::TopFieldFirst ? "tff" : "bff") + ":deint=all,";
}

// PQ and HLG pictures to standard dynamic range in BT.709: to linear light
// with 100 cd/m2 as 1.0 (the white of an SDR display), BT.2020 primaries to
// BT.709, and Mobius' curve over the brightest component (so hues stay where
// they are): unchanged up to 0.9, then highlights up to 1000 cd/m2 (the
// usual mastering peak) folded smoothly into the rest of the range.
std::string tone_map(const ClipPlan& plan) {
    if (plan.transfer == Transfer::Standard) return "";
    return std::string(",zscale=tin=") +
           (plan.transfer == Transfer::Pq ? "smpte2084" : "arib-std-b67") +
           ":min=bt2020nc:pin=bt2020:rin=" + (plan.full_range ? "pc" : "tv") +
           ":t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
           "tonemap=tonemap=mobius:param=0.9:desat=0:peak=10,zscale=t=bt709:m=bt709:r=tv,"
           "format=yuv420p";
}

// The clip's sound as stereo, by its channels: mono on both channels at full
// level (so it sounds as loud as the same sound on both channels of a stereo
// file); stereo as it is; more channels folded down as a listener's room
// would (fronts at full level, centre and surrounds 3 dB down, LFE left out),
// mixed in floating point and then limited to -1 dBFS where the sum would
// pass it, so a loud surround clip never clips and a quiet one is untouched.
std::string to_stereo(std::uint64_t channels, std::uint64_t first_pts) {
    std::string resample = "aresample=48000:first_pts=" + number_text(first_pts);
    if (channels == 1) return resample + ",pan=stereo|c0=c0|c1=c0";
    if (channels == 2) return resample + ":rematrix_maxval=1,aformat=channel_layouts=stereo";
    return resample +
           ":internal_sample_fmt=fltp:clev=0.7071:slev=0.7071:lfe_mix_level=0,"
           "aformat=channel_layouts=stereo";
}

std::string limiter(std::uint64_t channels) {
    return channels > 2 || channels == 0 ? ",alimiter=limit=0.891:level=0:latency=1" : "";
}

}  // namespace

std::string video_chain(const RenderProfile& profile, const ClipPlan& plan, std::uint64_t input) {
    std::string index = number_text(input);
    std::string width = number_text(profile.width);
    std::string height = number_text(profile.height);
    // Fields become frames before anything else, above all before any
    // scaling, which would blend the lines of the two fields.
    // start_time=0 counts frames from the start of the file, where its sound
    // starts too. Pixels are made square at the picture's display shape
    // first, so clips of any pixel shape can be joined and keep their shape.
    // The BT.709 matrix only applies to RGB sources: a YUV picture is not
    // converted by it, and without it a picture already of the profile's size
    // and format passes the scaler untouched instead of being copied (a tenth
    // of a chunk's decoding and filtering at 1280x720).
    // An audio file's cover art is one picture: it is held for the whole
    // window, as the frame check expects, instead of giving one frame.
    std::string hold = plan.still ? "loop=loop=-1:size=1:start=0," : "";
    std::string matrix = plan.yuv_picture ? "" : ":in_color_matrix=bt709:out_color_matrix=bt709";
    return "[" + index + ":v]" + hold + deinterlace(plan.scan) +
           "fps=" + number_text(profile.fps_num) + "/" + number_text(profile.fps_den) +
           ":start_time=0,trim=start_frame=" + number_text(plan.start_frame) +
           ":end_frame=" + number_text(plan.end_frame) + ",setpts=PTS-STARTPTS" + tone_map(plan) +
           ",scale=iw*sar:ih,setsar=1,scale=" + width + ":" + height +
           ":force_original_aspect_ratio=decrease" + matrix + ",pad=" + width + ":" + height +
           ":(ow-iw)/2:(oh-ih)/2,format=yuv420p,setsar=1[v" + index + "]";
}

std::string audio_chain(const ClipPlan& plan, std::uint64_t input, std::uint64_t sound_input) {
    std::string index = number_text(input);
    std::string samples = number_text(plan.sound_samples);
    if (plan.audio == AudioSource::Source) {
        // first_pts puts sound that starts after the picture where it
        // belongs: at the file's start, or where a seeked input begins (its
        // samples keep their own stamps); every clip becomes stereo so that
        // the join cannot collapse to mono. The cut starts at the window's
        // time in the source and lasts exactly the clip's samples on the
        // timeline, padded with silence when the source's sound ends early.
        std::uint64_t first =
            plan.seek_us && !plan.sound_apart ? *plan.seek_us * AUDIO_RATE / 1000000 : 0;
        // The first audio stream is what "[N:a]" picks; another one (the
        // track marked default) is named by its number among them.
        std::string stream = plan.audio_stream == 0 ? "" : ":" + number_text(plan.audio_stream);
        return "[" + number_text(sound_input) + ":a" + stream + "]" +
               to_stereo(plan.audio_channels, first) +
               ",atrim=start=" + number_text(plan.start_seconds) + ",asetpts=PTS-STARTPTS" +
               limiter(plan.audio_channels) + ",apad=whole_len=" + samples +
               ",atrim=end_sample=" + samples + "[a" + index + "]";
    }
    return "anullsrc=channel_layout=stereo:sample_rate=48000,atrim=end_sample=" + samples + "[a" +
           index + "]";
}

std::vector<std::uint64_t> sound_inputs(std::span<const ClipPlan> plans) {
    std::vector<std::uint64_t> inputs;
    std::uint64_t apart = plans.size();
    for (std::size_t i = 0; i < plans.size(); ++i) {
        inputs.push_back(plans[i].sound_apart ? apart++ : i);
    }
    return inputs;
}

std::string clip_chains(const RenderProfile& profile, std::span<const ClipPlan> plans) {
    std::string chains;
    std::vector<std::uint64_t> sound = sound_inputs(plans);
    for (std::size_t i = 0; i < plans.size(); ++i) {
        chains.append(video_chain(profile, plans[i], i));
        chains.push_back(';');
        chains.append(audio_chain(plans[i], i, sound[i]));
        chains.push_back(';');
    }
    return chains;
}

std::string sound_join(std::uint64_t clips, std::uint64_t samples) {
    std::string sounds;
    for (std::uint64_t i = 0; i < clips; ++i) sounds.append("[a" + number_text(i) + "]");
    // apad carries the sound to the end of the picture (a length in samples,
    // since a zero duration would mean padding without end).
    return sounds + "concat=n=" + number_text(clips) +
           ":v=0:a=1,apad=whole_len=" + number_text(samples) + std::string(SOUND_LABEL);
}

std::string picture_join(const RenderProfile& profile, std::uint64_t clips) {
    std::string pictures;
    for (std::uint64_t i = 0; i < clips; ++i) pictures.append("[v" + number_text(i) + "]");
    // The pictures are timed by their number, since the join gives a clip of
    // one frame no length. The tag names the matrix RGB pictures were
    // converted with, so that players do not guess.
    return pictures + "concat=n=" + number_text(clips) + ":v=1:a=0,setpts=N*" +
           number_text(profile.fps_den) + "/" + number_text(profile.fps_num) +
           "/TB,setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709" +
           std::string(PICTURE_LABEL);
}

std::string join_tail(const RenderProfile& profile, std::uint64_t clips, std::uint64_t samples) {
    // Picture and sound are joined apart: a join of both pads each clip's
    // sound to its picture's end as it reckons it, which is no whole number
    // of samples, and the padding adds up. Each clip's sound already lasts
    // exactly its samples.
    return picture_join(profile, clips) + ";" + sound_join(clips, samples);
}

std::string subtitle_filter(std::string_view path) {
    // The graph parser reads a single-quoted run literally up to the next
    // quote, so a quote inside the path closes the run, is given escaped,
    // and the run reopens.
    return "subtitles='" + replace_all(escape_subtitle_path(path), '\'', "'\\''") + "'";
}

std::string escape_subtitle_path(std::string_view path) {
    // Backslashes go first, so the ones added after them survive, and the
    // path is judged as the filter will read it: a local file, never a URL.
    std::string escaped = replace_all(path, '\\', "/");
    if (cli::read_as_url(escaped)) escaped.insert(0, "./");
    escaped = replace_all(escaped, ':', "\\:");
    escaped = replace_all(escaped, '\'', "\\'");
    escaped = replace_all(escaped, '=', "\\=");
    return escape_end_white_space(escaped);
}

void append_leading_options(Args& args) {
    args.insert(args.end(), {"-v", "error", "-progress", "pipe:2", "-nostats"});
}

namespace {

void append_source(Args& args, const SourceInput& source, DecoderThreads threads) {
    // The file that validation found, not a sequence of others named after it.
    if (source.image_sequence) args.insert(args.end(), {"-pattern_type", "none"});
    // Each extra frame thread of a decoder holds frames of its own.
    if (threads == DecoderThreads::One) args.insert(args.end(), {"-threads", "1"});
    args.insert(args.end(), {"-i", source.argument});
}

}  // namespace

void append_clip_inputs(Args& args, const RenderProfile& profile, std::span<const ClipPlan> plans,
                        DecoderThreads threads) {
    for (const ClipPlan& plan : plans) {
        if (!plan.source) {
            args.insert(args.end(), {"-f", "lavfi", "-i", placeholder_picture(profile)});
            continue;
        }
        if (plan.seek_us) {
            // The clock is shifted back by exactly what the seek skips (the
            // same whole microseconds), and nothing is cut at the seek point:
            // the frames before the window stay for the chain to count from,
            // as if the head had been decoded.
            std::string at = seconds_text(*plan.seek_us);
            args.insert(args.end(), {"-noaccurate_seek", "-ss", at, "-itsoffset", at});
        }
        append_source(args, *plan.source, threads);
    }
}

void append_apart_sound_inputs(Args& args, std::span<const ClipPlan> plans,
                               DecoderThreads threads) {
    for (const ClipPlan& plan : plans) {
        if (plan.sound_apart) append_source(args, *plan.source, threads);
    }
}

void append_inputs(Args& args, const RenderProfile& profile, std::span<const ClipPlan> plans,
                   DecoderThreads threads) {
    append_clip_inputs(args, profile, plans, threads);
    append_apart_sound_inputs(args, plans, threads);
}

void append_graph(Args& args, std::string graph) {
    args.push_back("-filter_complex");
    args.push_back(std::move(graph));
}

void append_video_options(Args& args) {
    // Frames keep their own times: at a forced constant rate the encoder
    // would repeat the last picture over a clip whose video ends early, and
    // the frame check would count the invented frames as real.
    args.insert(args.end(), {"-fps_mode", "vfr"});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18"});
}

void append_aac_options(Args& args) { args.insert(args.end(), {"-c:a", "aac", "-ar", "48000"}); }

void append_mp4_options(Args& args) {
    // Named: the output is opened by a handed descriptor's name, which says
    // nothing of the format.
    args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4"});
}

std::string in_private_directory(std::string_view name) {
    return platform::handed_descriptor_path(0) + "/" + std::string(name);
}

void append_output(Args& args, std::string_view path) {
    args.insert(args.end(), {"-y", cli::file_argument(path, cli::ColonPaths::AsFiles)});
}

std::uint64_t part_duration_us(const RenderProfile& profile, const TimelinePart& part) {
    return frame_time_us(part.start_frame + part.frames, profile) -
           frame_time_us(part.start_frame, profile);
}

namespace {

FilterGraph with_subtitles(std::string graph, const RenderProfile& profile,
                           const TimelinePart& part, std::optional<std::string_view> subtitles) {
    FilterGraph result{std::move(graph), std::string(PICTURE_LABEL)};
    if (subtitles) {
        // The subtitles are timed on the timeline's clock: the part's pictures
        // are shifted to their place in it and back.
        result.graph.append(";" + std::string(PICTURE_LABEL) + "setpts=PTS+" +
                            number_text(frame_time_us(part.start_frame, profile)) + "," +
                            subtitle_filter(*subtitles) + ",setpts=PTS-STARTPTS" +
                            std::string(SUBTITLED_LABEL));
        result.output_label = SUBTITLED_LABEL;
    }
    return result;
}

}  // namespace

FilterGraph part_graph(const RenderProfile& profile, const TimelinePart& part,
                       std::optional<std::string_view> subtitles) {
    return with_subtitles(
        clip_chains(profile, part.plans) + join_tail(profile, part.plans.size(), part.samples),
        profile, part, subtitles);
}

FilterGraph part_picture_graph(const RenderProfile& profile, const TimelinePart& part,
                               std::optional<std::string_view> subtitles) {
    std::string graph;
    for (std::size_t i = 0; i < part.plans.size(); ++i) {
        graph.append(video_chain(profile, part.plans[i], i) + ";");
    }
    graph.append(picture_join(profile, part.plans.size()));
    return with_subtitles(std::move(graph), profile, part, subtitles);
}

FilterGraph part_sound_graph(const TimelinePart& part) {
    std::vector<std::uint64_t> sound = sound_inputs(part.plans);
    std::string graph;
    for (std::size_t i = 0; i < part.plans.size(); ++i) {
        graph.append(audio_chain(part.plans[i], i, sound[i]) + ";");
    }
    graph.append(sound_join(part.plans.size(), part.samples));
    return FilterGraph{std::move(graph), std::string(SOUND_LABEL)};
}

Args start_keeping_output(std::span<const ClipPlan> plans, StreamsRead read) {
    Args output;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const ClipPlan& plan = plans[i];
        if (!plan.source || plan.audio != AudioSource::Source || !plan.start_by_streams_read) {
            continue;
        }
        // The streams the chains name: "[N:v]" the first picture stream,
        // "[N:a]" or "[N:a:K]" the sound's.
        output.insert(output.end(),
                      {"-map", number_text(i) + (read == StreamsRead::Pictures
                                                     ? ":a:" + number_text(plan.audio_stream)
                                                     : ":v:0")});
    }
    if (output.empty()) return output;
    // One packet is enough: the start is reckoned when the first packets
    // arrive, and the run then ends with its own output.
    output.insert(output.end(),
                  {"-c", "copy", read == StreamsRead::Pictures ? "-frames:a" : "-frames:v", "1",
                   "-f", "null", "-"});
    return output;
}

PartPieces part_pieces(const RenderProfile& profile, const TimelinePart& part,
                       std::optional<std::string_view> subtitles) {
    PartPieces pieces;
    append_clip_inputs(pieces.inputs, profile, part.plans, DecoderThreads::One);
    pieces.picture_inputs = pieces.inputs.size();
    append_apart_sound_inputs(pieces.inputs, part.plans, DecoderThreads::One);
    pieces.graph = part_graph(profile, part, subtitles);
    pieces.picture_graph = part_picture_graph(profile, part, subtitles);
    pieces.sound_graph = part_sound_graph(part);
    pieces.picture_run_output = start_keeping_output(part.plans, StreamsRead::Pictures);
    pieces.sound_run_output = start_keeping_output(part.plans, StreamsRead::Sound);
    pieces.duration_us = part_duration_us(profile, part);
    return pieces;
}

}  // namespace teska::render
