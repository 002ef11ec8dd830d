// Seeking inputs with the real encoder and prober: the pictures and sound of
// windows far into their sources, decoded, are the very ones the whole file
// read from its start gives, for sources at 24, 25, 29.97, 50 and 59.94 frames
// a second (a variable rate, an edit list and interlaced pictures among them)
// cut into timelines at 24, 25 and 29.97, in one run and in chunks (their
// pictures and sound made by one encoder, and apart); MPEG-TS sources, read
// from the start, must come out the same made apart.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "render/chunked_command.h"
#include "render/clip_probes.h"
#include "render/command_pieces.h"
#include "render/encoder_command.h"
#include "render/input_seek.h"
#include "render/media_measure.h"
#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

// Moving pictures with B-frames and a keyframe every 13 frames; sound with
// noise in it, so that an encoder fills bands with generated noise.
std::vector<std::string> picture(const std::string& rate, const std::string& codec) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=" + rate + ":d=8"};
    if (codec == "libx264" || codec == "libx265") {
        args.insert(args.end(), {"-c:v", codec, "-g", "13", "-bf", "3", "-pix_fmt", "yuv420p"});
        if (codec == "libx265") args.insert(args.end(), {"-x265-params", "log-level=error"});
    } else if (codec == "mpeg4") {
        args.insert(args.end(), {"-c:v", "mpeg4", "-g", "13", "-bf", "2"});
    } else {
        args.insert(args.end(), {"-c:v", codec});
    }
    return args;
}

std::vector<std::string> with_sound(std::vector<std::string> args, const std::string& codec) {
    args.insert(
        args.begin() + 4,
        {"-f", "lavfi", "-i",
         "aevalsrc=0.5*sin(440*2*PI*t*(1+t/7))+0.1*random(0)|0.3*sin(660*2*PI*t):s=48000:d=8"});
    args.insert(args.end(), {"-c:a", codec, "-shortest"});
    return args;
}

// The sound input given half a second later than the pictures' start.
std::vector<std::string> starting_late(std::vector<std::string> args) {
    args.insert(args.begin() + 4, {"-itsoffset", "0.5"});
    return args;
}

struct Source {
    std::string name;
    std::vector<std::string> make;  // the encoder's arguments before the file name
    bool seeks;                     // the plan reads it by seeking
    bool sound_apart;               // and its sound from a second input
};

const std::vector<Source>& sources() {
    static const std::vector<Source> table = {
        {"r24.mov", with_sound(picture("24", "libx264"), "pcm_s16le"), true, false},
        // Matroska stamps sound in milliseconds, which no 48 kHz grid started
        // at the seek point reproduces.
        {"r25.mkv", with_sound(picture("25", "libx264"), "pcm_s24le"), true, true},
        {"r2997.mp4", with_sound(picture("30000/1001", "libx264"), "aac"), true, true},
        {"r50.mp4", with_sound(picture("50", "libx265"), "aac"), true, true},
        {"r5994.mov", with_sound(picture("60000/1001", "prores_ks"), "pcm_s24le"), true, false},
        {"mjpeg.mov", picture("25", "mjpeg"), true, false},
        {"mpeg4.mkv", with_sound(picture("30000/1001", "mpeg4"), "aac"), true, true},
        // Interlaced: its fields become frames of their own before the cut.
        {"i25.mov",
         with_sound({"-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=8", "-vf", "setfield=tff",
                     "-c:v", "libx264", "-flags", "+ilme+ildct", "-x264-params", "tff=1", "-g",
                     "13", "-bf", "3", "-pix_fmt", "yuv420p"},
                    "pcm_s16le"),
         true, false},
        // A rate the format's index does not help to seek in.
        {"r25.ts", with_sound(picture("25", "libx264"), "aac"), false, false},
        // Its sound starts after its pictures: a run of only one of the two
        // would count from that one's start.
        {"late.ts", starting_late(with_sound(picture("25", "libx264"), "aac")), false, false},
    };
    return table;
}

std::string decoded(const std::string& path);

class SeekRealTools : public RealToolsTest<SeekRealTools> {
  public:
    static std::string make_media(const TempDir& into) {
        for (const Source& source : sources()) {
            std::vector<std::string> args = source.make;
            if (source.name.ends_with(".mov")) args.insert(args.end(), {"-f", "mov"});
            args.push_back(into.file(source.name));
            if (std::string failed = make_file(args); !failed.empty()) return failed;
        }
        // Frames dropped here and there, each keeping its time.
        std::string failed =
            make_file({"-f",
                       "lavfi",
                       "-i",
                       "testsrc2=s=96x64:r=30:d=8,select='not(mod(n\\,7))+lt(mod(n\\,5)\\,3)'",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=f=500:r=48000:d=8",
                       "-fps_mode",
                       "vfr",
                       "-c:v",
                       "libx264",
                       "-g",
                       "9",
                       "-bf",
                       "2",
                       "-c:a",
                       "pcm_s16le",
                       "-f",
                       "mov",
                       into.file("vfr.mov")});
        if (!failed.empty()) return failed;
        // Cut between keyframes by copying: the file starts with an edit list
        // over frames that are decoded but never shown.
        return make_file({"-ss", "1.37", "-i", into.file("r24.mov"), "-c", "copy", "-f", "mov",
                          into.file("edit.mov")});
    }

  protected:
    TempDir dir;
    std::deque<std::string> texts;  // what the clips' views point into

    std::string_view text(std::string value) { return texts.emplace_back(std::move(value)); }

    // Every source once, windows of 20 frames from a little past 4 s, then
    // the first source again from its start (not seeked) and placeholders'
    // worth of silence kept out: only real sources are compared here.
    std::vector<manifest::Clip> clips(const RenderProfile& profile) {
        std::vector<manifest::Clip> list;
        std::vector<std::string> names;
        for (const Source& source : sources()) names.push_back(source.name);
        names.insert(names.end(), {"vfr.mov", "edit.mov"});
        double rate = profile.frame_rate();
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto start = static_cast<std::uint64_t>(4.2 * rate) + i % 4;
            list.push_back(manifest::Clip{"c", std::nullopt, text(media->file(names[i])),
                                          std::array{start, start + 20}, std::nullopt});
        }
        list.push_back(manifest::Clip{"head", std::nullopt, text(media->file("r24.mov")),
                                      std::array<std::uint64_t, 2>{3, 23}, std::nullopt});
        return list;
    }

    // The plans the worker makes from the real prober's answers.
    std::vector<ClipPlan> plans(const std::vector<manifest::Clip>& list,
                                const RenderProfile& profile) const {
        std::vector<ClipPlan> result;
        for (const manifest::Clip& clip : list) {
            std::optional<std::string> report;
            if (auto probe = clip_probe_command(clip)) {
                report = run_tool(REAL_FFPROBE, probe->args).out;
            }
            result.push_back(plan_probed_clip(clip, result.size(), profile, report));
        }
        return result;
    }

    static std::vector<ClipPlan> from_the_start(std::vector<ClipPlan> plans) {
        for (ClipPlan& plan : plans) {
            plan.seek_us.reset();
            plan.sound_apart = false;
        }
        return plans;
    }

    // The single run's graph over `plans`, its picture and sound decoded to
    // one checksum line per frame.
    static std::string single_run_frames(const RenderProfile& profile,
                                         const std::vector<ClipPlan>& plans) {
        Args args = {"-v", "error"};
        append_inputs(args, profile, plans, DecoderThreads::EncodersChoice);
        args.insert(args.end(), {"-filter_complex",
                                 build_filter_graph(profile, timeline_of(plans, profile), {}).graph,
                                 "-map", "[vout]", "-map", "[aout]", "-fps_mode", "vfr", "-c:a",
                                 "pcm_f32le", "-f", "framemd5", "-"});
        return run_tool(REAL_FFMPEG, args).out;
    }

    // Each chunk's part files decoded: the pictures, then the sound (its
    // samples' checksum). With `sound` Wav one encoder writes both, as a
    // farm's chunk task does; with Raw the pictures' encoder and the sound's
    // run are apart, as in a chunked render on one machine.
    std::pair<std::string, std::string> chunk_frames(const RenderProfile& profile,
                                                     const std::vector<ClipPlan>& plans,
                                                     SoundPart sound) const {
        std::pair<std::string, std::string> all;
        std::vector<Chunk> chunks = split_into_chunks(profile, plans, 4);
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            ChunkFiles files = chunk_files(k, sound);
            PartPieces pieces = part_pieces(profile, part_of(plans, chunks[k]), std::nullopt);
            // One H.264 thread, so that nothing but the pictures decides what
            // it writes.
            in_the_directory(chunk_encoder(REAL_FFMPEG, pieces, files, 1).command);
            if (sound == SoundPart::Raw) {
                in_the_directory(build_chunk_sound(REAL_FFMPEG, pieces, files).command);
            }
            all.first.append(decoded(dir.file(files.video)));
            all.second.append(sound_checksum(dir.file(files.audio), sound));
        }
        return all;
    }

    // Runs `command` with the directory handed to it as descriptor 3, as the
    // chunked render hands its own, through which it finds its part files.
    void in_the_directory(const platform::Command& command) const {
        Args args = {"-c", "exec 3<\"$0\" && exec \"$@\"", dir.path(), command.program};
        args.insert(args.end(), command.args.begin(), command.args.end());
        RunResult ran = run_tool("/bin/bash", args);
        EXPECT_EQ(ran.code, 0) << ran.describe();
    }

    static std::string sound_checksum(const std::string& path, SoundPart sound) {
        Args args = {"-v", "error"};
        if (sound == SoundPart::Raw) {
            args.insert(args.end(), {"-f", "f32le", "-ar", "48000", "-ch_layout", "stereo"});
        }
        args.insert(args.end(), {"-i", path, "-c:a", "pcm_f32le", "-f", "md5", "-"});
        RunResult ran = run_tool(REAL_FFMPEG, args);
        EXPECT_EQ(ran.code, 0) << ran.describe();
        return ran.out;
    }
};

std::string decoded(const std::string& path) {
    return run_tool(REAL_FFMPEG,
                    {"-v", "error", "-i", path, "-c:a", "pcm_f32le", "-f", "framemd5", "-"})
        .out;
}

// "" when the two decodings are the same, else their first differing lines.
std::string first_difference(const std::string& today, const std::string& seeked) {
    Lines a = split_lines(today);
    Lines b = split_lines(seeked);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        std::string x = i < a.size() ? a[i] : "(none)";
        std::string y = i < b.size() ? b[i] : "(none)";
        if (x != y) return "line " + std::to_string(i) + ": " + x + " against " + y;
    }
    return "";
}

std::size_t picture_lines(const std::string& framemd5) {
    std::size_t count = 0;
    for (const std::string& line : split_lines(framemd5)) count += line.starts_with("0,");
    return count;
}

const std::vector<RenderProfile> PROFILES = {
    {96, 64, 24, 1}, {96, 64, 25, 1}, {96, 64, 30000, 1001}};

TEST_F(SeekRealTools, PlansSeekWhereExactnessIsShown) {
    RenderProfile profile = PROFILES[0];
    std::vector<manifest::Clip> list = clips(profile);
    std::vector<ClipPlan> planned = plans(list, profile);
    for (std::size_t i = 0; i < sources().size(); ++i) {
        const Source& source = sources()[i];
        EXPECT_EQ(planned[i].seek_us.has_value(), source.seeks) << source.name;
        EXPECT_EQ(planned[i].sound_apart, source.sound_apart) << source.name;
        // So the interlaced source is compared through the deinterlacer.
        EXPECT_EQ(planned[i].scan == Scan::TopFieldFirst, source.name == "i25.mov") << source.name;
    }
    for (std::size_t i = sources().size(); i + 1 < planned.size(); ++i) {
        EXPECT_TRUE(planned[i].seek_us.has_value())
            << (planned[i].source ? planned[i].source->argument : "");
        EXPECT_FALSE(planned[i].sound_apart);
    }
    EXPECT_FALSE(planned.back().seek_us.has_value()) << "a window near the start";
}

TEST_F(SeekRealTools, OneRunDecodesTheSameFramesAndSamples) {
    for (const RenderProfile& profile : PROFILES) {
        std::vector<manifest::Clip> list = clips(profile);
        std::vector<ClipPlan> seeking = plans(list, profile);
        std::string today = single_run_frames(profile, from_the_start(seeking));
        std::string seeked = single_run_frames(profile, seeking);
        EXPECT_EQ(picture_lines(today), 20 * seeking.size()) << profile.fps_num;
        EXPECT_EQ(first_difference(today, seeked), "") << profile.fps_num << "/" << profile.fps_den;
    }
}

// Today's chain is one encoder per chunk reading every clip from its
// start; both ways of making a chunk, seeked, must give what it gives.
TEST_F(SeekRealTools, ChunksDecodeTheSameFramesAndSamples) {
    for (const RenderProfile& profile : PROFILES) {
        std::vector<manifest::Clip> list = clips(profile);
        std::vector<ClipPlan> seeking = plans(list, profile);
        auto today = chunk_frames(profile, from_the_start(seeking), SoundPart::Wav);
        EXPECT_EQ(picture_lines(today.first), 20 * seeking.size()) << profile.fps_num;
        EXPECT_FALSE(today.second.empty());
        for (SoundPart sound : {SoundPart::Wav, SoundPart::Raw}) {
            auto seeked = chunk_frames(profile, seeking, sound);
            std::string way = sound == SoundPart::Wav ? "one encoder" : "pictures and sound apart";
            EXPECT_EQ(first_difference(today.first, seeked.first), "")
                << way << " at " << profile.fps_num << "/" << profile.fps_den;
            EXPECT_EQ(today.second, seeked.second)
                << way << " at " << profile.fps_num << "/" << profile.fps_den;
        }
    }
}

}  // namespace
}  // namespace teska::render
