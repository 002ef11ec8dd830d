// Renders of what a broadcast or camera department feeds the worker, made
// here with ffmpeg and measured on the published file: interlaced pictures
// (each field a different moment), PQ and HLG bar charts, many short clips
// at rates where a frame is no whole number of samples, and sound in mono,
// stereo, 5.1 and 7.1 with a tone of its own in each channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "render/clip_probes.h"
#include "render/command_pieces.h"
#include "render/input_seek.h"
#include "render/media_measure.h"
#include "render/prober_queries.h"
#include "render/render_profile.h"
#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

// A moving test picture at twice the frame rate with a white box on the left
// in the first of each pair of pictures and one on the right in the second;
// interlaced, the first of each pair is the field shown first, so the two
// fields of every frame are different moments.
std::string fields_pattern(const std::string& size, const std::string& double_rate) {
    return "testsrc2=s=" + size + ":r=" + double_rate +
           ":d=3,drawbox=x=iw/16:y=ih/4:w=iw*5/16:h=ih/"
           "2:c=white:t=fill:enable='eq(mod(n\\,2)\\,0)',"
           "drawbox=x=iw*10/16:y=ih/4:w=iw*5/16:h=ih/2:c=white:t=fill:enable='eq(mod(n\\,2)\\,1)'";
}

// A white box moving 6 pixels a picture across a background that moves only
// in a corner: what the interlace detector judges reliably at 30000/1001,
// where it reads testsrc2 taken at that rate as interlaced even without
// fields.
std::string moving_box_pattern(const std::string& size, const std::string& box,
                               const std::string& double_rate) {
    return "testsrc=s=" + size + ":r=" + double_rate + ":d=3[bg];color=c=white:s=" + box +
           ":r=" + double_rate + "[box];[bg][box]overlay=x='mod(n*6\\,W*3/4)':y=H/4:shortest=1";
}

std::vector<std::string> interlaced(const std::string& pattern, bool top_first,
                                    const std::string& sar, const std::string& path) {
    std::string first = top_first ? "top" : "bottom";
    std::string order = top_first ? "tff" : "bff";
    return {"-f",
            "lavfi",
            "-i",
            pattern,
            "-vf",
            "tinterlace=mode=interleave_" + first + ",setfield=" + order + ",setsar=" + sar,
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-qp",
            "0",
            "-flags",
            "+ildct+ilme",
            "-x264opts",
            order + "=1",
            path};
}

// SMPTE HD bars (75% bars over a 100% white patch) as SDR BT.709, and the
// same chart carried in PQ and HLG at 10 bits, its white at 100 cd/m2.
std::vector<std::string> bars(const std::string& transfer, const std::string& path) {
    const std::string chart = "smptehdbars=s=320x180:r=25:d=0.4";
    if (transfer.empty()) {
        return {"-f",      "lavfi",      "-i",          chart,     "-pix_fmt",
                "yuv420p", "-c:v",       "libx264",     "-preset", "ultrafast",
                "-qp",     "0",          "-colorspace", "bt709",   "-color_primaries",
                "bt709",   "-color_trc", "bt709",       path};
    }
    return {"-f",
            "lavfi",
            "-i",
            chart,
            "-vf",
            "zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=" + transfer +
                ":m=bt2020nc:p=bt2020:r=tv:npl=100,format=yuv420p10le",
            "-c:v",
            "libx265",
            "-x265-params",
            "lossless=1:log-level=error",
            "-colorspace",
            "bt2020nc",
            "-color_primaries",
            "bt2020",
            "-color_trc",
            transfer,
            path};
}

// Sound with a tone of its own frequency, amplitude 0.1, in each channel
// of `layout`, beside a small picture at 25 fps; uncompressed.
const std::vector<double> TONES = {300, 500, 700, 1100, 1300, 1700, 1900, 2300};

std::vector<std::string> tone_per_channel(const std::string& layout, int channels, double amplitude,
                                          const std::string& path) {
    std::string exprs;
    for (int c = 0; c < channels; ++c) {
        if (c > 0) exprs += "|";
        exprs += std::to_string(amplitude) + "*sin(2*PI*" +
                 std::to_string(amplitude > 0.5 ? 440.0 : TONES[c]) + "*t)";
    }
    return {"-f",   "lavfi",     "-i",      "testsrc=s=64x48:r=25:d=1.2",
            "-f",   "lavfi",     "-i",      "aevalsrc=" + exprs + ":c=" + layout + ":s=48000:d=1.2",
            "-c:v", "libx264",   "-preset", "ultrafast",
            "-c:a", "pcm_s16le", path};
}

class BroadcastSources : public RealToolsTest<BroadcastSources> {
  public:
    static std::string make_media(const TempDir& into) {
        std::vector<std::vector<std::string>> files = {
            interlaced(fields_pattern("320x180", "50"), true, "1", into.file("1080i-like.mp4")),
            interlaced(fields_pattern("360x240", "60000/1001"), false, "10/11",
                       into.file("480i-like.mp4")),
            interlaced(moving_box_pattern("320x180", "80x90", "50"), true, "1",
                       into.file("1080i-box.mp4")),
            interlaced(moving_box_pattern("360x240", "90x120", "60000/1001"), false, "10/11",
                       into.file("480i-box.mp4")),
            {"-f", "lavfi", "-i", fields_pattern("320x180", "50"), "-c:v", "libx264", "-preset",
             "ultrafast", "-qp", "0", into.file("50p.mp4")},
            bars("", into.file("sdr-bars.mp4")),
            bars("smpte2084", into.file("pq-bars.mov")),
            bars("arib-std-b67", into.file("hlg-bars.mov")),
            // Tones whose phase tells where in the file a sample lies: 200 Hz
            // on the left (a period of 240 samples), 1 kHz on the right (48
            // samples, read more finely through the encoder's noise).
            {"-f", "lavfi", "-i", "testsrc=s=64x48:r=30000/1001:d=14", "-f", "lavfi", "-i",
             "aevalsrc=0.5*sin(2*PI*200*t)|0.5*sin(2*PI*1000*t):c=stereo:s=48000:d=14", "-c:v",
             "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le", into.file("tone.mov")},
            tone_per_channel("mono", 1, 0.1, into.file("mono.mov")),
            tone_per_channel("stereo", 2, 0.1, into.file("stereo.mov")),
            tone_per_channel("5.1", 6, 0.1, into.file("5.1.mov")),
            tone_per_channel("7.1", 8, 0.1, into.file("7.1.mov")),
            tone_per_channel("5.1", 6, 0.9, into.file("loud-5.1.mov")),
        };
        // Two sound tracks: 300 Hz first, 500 Hz second and marked default.
        files.push_back({"-f",
                         "lavfi",
                         "-i",
                         "testsrc=s=64x48:r=25:d=1.2",
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=f=300:r=48000:d=1.2",
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=f=500:r=48000:d=1.2",
                         "-map",
                         "0:v",
                         "-map",
                         "1:a",
                         "-map",
                         "2:a",
                         "-c:v",
                         "libx264",
                         "-preset",
                         "ultrafast",
                         "-c:a",
                         "pcm_s16le",
                         "-disposition:a:0",
                         "0",
                         "-disposition:a:1",
                         "default",
                         into.file("two-tracks.mov")});
        // A song with its cover art, a red still, as the "video" stream.
        files.push_back({"-f", "lavfi", "-i", "color=c=red:s=160x120:d=0.04", "-frames:v", "1",
                         "-update", "1", into.file("cover.png")});
        files.push_back({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=3", "-i",
                         into.file("cover.png"), "-map", "0:a", "-map", "1:v", "-c:a", "aac",
                         "-c:v", "png", "-disposition:v:0", "attached_pic", into.file("song.m4a")});
        // Progressive standard-range pictures of every kind: tagged BT.709,
        // BT.601 and untagged, 10-bit 4:2:2, full range, RGB, PAL pixels.
        const std::string moving = "testsrc2=s=320x180:r=25:d=0.4";
        const std::vector<std::vector<std::string>> progressive = {
            {"709.mp4", "-c:v", "libx264", "-qp", "0", "-colorspace", "bt709", "-color_primaries",
             "bt709", "-color_trc", "bt709"},
            {"601.mp4", "-c:v", "libx264", "-qp", "0", "-colorspace", "smpte170m",
             "-color_primaries", "smpte170m", "-color_trc", "smpte170m"},
            {"untagged.mp4", "-c:v", "libx264", "-qp", "0"},
            {"prores.mov", "-c:v", "prores_ks", "-pix_fmt", "yuv422p10le", "-color_trc", "bt709"},
            {"full-range.mp4", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuvj420p"},
            {"rgb.mov", "-c:v", "png", "-pix_fmt", "rgb24"},
            {"pal.mp4", "-vf", "scale=360:288,setsar=16/15", "-c:v", "libx264", "-qp", "0"},
        };
        for (const auto& p : progressive) {
            std::vector<std::string> args = {"-f", "lavfi", "-i", moving};
            args.insert(args.end(), p.begin() + 1, p.end());
            args.push_back(into.file(p[0]));
            files.push_back(args);
        }
        for (auto& args : files) {
            if (std::string failed = make_file(args); !failed.empty()) return failed;
        }
        return "";
    }

  protected:
    void SetUp() override { RealToolsTest::SetUp(); }

    RunResult render(const Array& clips, std::uint64_t expected, const std::string& output,
                     Value profile_value, teska::testing::EnvChanges extra = {}) {
        WorkerRun run;
        run.input = manifest_text("r", clips,
                                  {{"profile", std::move(profile_value)},
                                   {"expected_frames", expected},
                                   {"output", output}});
        run.cwd = dir.path();
        run.env = tool_environment(REAL_FFMPEG, REAL_FFPROBE);
        for (auto& change : extra) {
            auto same = std::find_if(run.env.begin(), run.env.end(),
                                     [&](const auto& had) { return had.first == change.first; });
            if (same != run.env.end()) {
                *same = change;
            } else {
                run.env.push_back(change);
            }
        }
        run.timeout = std::chrono::seconds(600);
        return teska::testing::run_worker(run);
    }

    static void expect_done(const RunResult& result, const std::string& output,
                            std::uint64_t frames) {
        ASSERT_EQ(result.code, 0) << result.describe();
        Lines lines = render_lines(result);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), done_line("r", lines.size() + 2, output, frames, frames));
    }

    TempDir dir;
};

// How far apart the lines of the two fields are, as the mean difference of
// each even line and the odd line below it, over the part of the picture
// from (x0, y0) to (x1, y1) in fractions of its size. Near 0 where a picture
// shows one moment; where a white box is in one field only, about 100 or
// more.
double field_difference(const Pictures& seen, std::size_t frame, double x0, double y0, double x1,
                        double y1) {
    double sum = 0;
    int count = 0;
    int top = static_cast<int>(y0 * seen.height) / 2 * 2;
    for (int y = top; y + 1 < static_cast<int>(y1 * seen.height); y += 2) {
        for (int x = static_cast<int>(x0 * seen.width); x < static_cast<int>(x1 * seen.width);
             ++x) {
            sum += std::abs(seen.at(frame, x, y) - seen.at(frame, x, y + 1));
            ++count;
        }
    }
    return count ? sum / count : 0;
}

TEST_F(BroadcastSources, NoOutputFrameHoldsTheTwoFieldsOfAnInterlacedFrame) {
    struct Case {
        std::string source;
        bool interlaced;
        int width, height, num, den;
    };
    const std::vector<Case> cases = {
        {"1080i-like.mp4", true, 320, 180, 25, 1},       // top field first, 25 frames a second
        {"480i-like.mp4", true, 320, 240, 30000, 1001},  // bottom field first, 10:11 pixels
        {"50p.mp4", false, 320, 180, 25, 1},             // progressive: no fields to begin with
    };
    constexpr std::uint64_t FRAMES = 40;
    for (const Case& c : cases) {
        std::string output = dir.file(c.source + "-out.mp4");
        expect_done(render({clip("i", media->file(c.source), frames(0, FRAMES))}, FRAMES, output,
                           profile(c.width, c.height, c.num, c.den)),
                    output, FRAMES);
        if (c.interlaced) {
            // The detector reads fast-moving progressive pictures at 25 fps
            // as interlaced too, so it judges only the interlaced sources.
            FieldCounts counts = detect_fields(output);
            std::string seen_as = c.source + ": TFF " + std::to_string(counts.tff) + ", BFF " +
                                  std::to_string(counts.bff) + ", progressive " +
                                  std::to_string(counts.progressive) + ", undetermined " +
                                  std::to_string(counts.undetermined);
            EXPECT_GE(counts.progressive, static_cast<int>(FRAMES) * 6 / 10) << seen_as;
            EXPECT_LE(counts.tff + counts.bff, static_cast<int>(FRAMES) * 15 / 100) << seen_as;
        }
        Pictures seen = pictures(output, c.width, c.height);
        ASSERT_EQ(seen.frames.size(), FRAMES) << c.source;
        for (std::size_t f = 0; f < FRAMES; ++f) {
            EXPECT_LT(field_difference(seen, f, 0.1, 0.35, 0.3, 0.65), 12)
                << c.source << ", left box, frame " << f;
            EXPECT_LT(field_difference(seen, f, 0.7, 0.35, 0.88, 0.65), 12)
                << c.source << ", right box, frame " << f;
        }
    }
}

// The picture chain of a progressive clip as it was before interlaced and
// HDR sources were told apart: what such sources must still get, to the
// pixel.
std::string chain_before(std::uint64_t start, std::uint64_t end, const std::string& rate = "25/1") {
    return "[0:v]fps=" + rate + ":start_time=0,trim=start_frame=" + std::to_string(start) +
           ":end_frame=" + std::to_string(end) +
           ",setpts=PTS-STARTPTS,scale=iw*sar:ih,setsar=1,scale=320:180:force_original_aspect_"
           "ratio=decrease:in_color_matrix=bt709:out_color_matrix=bt709,pad=320:180:(ow-iw)/2:"
           "(oh-ih)/2,format=yuv420p,setsar=1[v0]";
}

std::string raw_pictures(const std::string& source, const std::string& chain) {
    RunResult ran = run_tool(REAL_FFMPEG, {"-v", "error", "-i", source, "-filter_complex", chain,
                                           "-map", "[v0]", "-f", "rawvideo", "-"});
    return ran.code == 0 ? ran.out : "";
}

// Each source is asked the prober's question and planned as the render
// plans it; its picture chain then gives exactly the bytes the chain before
// gave.
TEST_F(BroadcastSources, ProgressiveSdrPicturesKeepEveryPixel) {
    const RenderProfile profile{320, 180, 25, 1};
    for (const std::string name : {"709.mp4", "601.mp4", "untagged.mp4", "prores.mov",
                                   "full-range.mp4", "rgb.mov", "pal.mp4", "50p.mp4"}) {
        std::string source = media->file(name);
        const manifest::Clip clip{"c", std::nullopt, source, std::array<std::uint64_t, 2>{2, 8},
                                  std::nullopt};
        ClipPlan plan =
            plan_probed_clip(clip, 0, profile, prober_output(source_facts_command(source)));
        std::string before = raw_pictures(source, chain_before(2, 8));
        std::string now = raw_pictures(source, video_chain(profile, plan, 0));
        EXPECT_EQ(before.size(), 6u * 320 * 180 * 3 / 2) << name;
        EXPECT_TRUE(before == now)
            << name << ": " << now.size() << " bytes now, " << before.size()
            << " before, the first difference at byte "
            << std::mismatch(before.begin(), before.end(), now.begin(), now.end()).first -
                   before.begin();
    }
}

// Y, U and V of the chart's bars and white patch in one 320x180 yuv420p
// picture.
std::vector<int> bar_values_in(const std::string& raw) {
    const std::vector<std::pair<int, int>> points = {{57, 50},  {91, 50},  {125, 50}, {160, 50},
                                                     {194, 50}, {228, 50}, {262, 50}, {125, 160}};
    const int w = 320, h = 180;
    std::vector<int> values;
    if (raw.size() < static_cast<std::size_t>(w * h * 3 / 2)) return values;
    auto byte = [&](int i) { return static_cast<int>(static_cast<unsigned char>(raw[i])); };
    for (auto [x, y] : points) {
        int chroma = (y / 2) * (w / 2) + x / 2;
        values.insert(values.end(), {byte(y * w + x), byte(w * h + chroma),
                                     byte(w * h + (w / 2) * (h / 2) + chroma)});
    }
    return values;
}

// The same, in the middle frame of a rendered chart.
std::vector<int> bar_values(const std::string& path) {
    return bar_values_in(
        run_tool(REAL_FFMPEG, {"-v", "error", "-i", path, "-vf", "select=eq(n\\,2)", "-frames:v",
                               "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"})
            .out);
}

TEST_F(BroadcastSources, HdrChartsLookLikeTheSdrChart) {
    const std::vector<std::string> names = {"grey 75%", "yellow", "cyan", "green",
                                            "magenta",  "red",    "blue", "white 100%"};
    std::vector<int> wanted;
    for (const std::string source : {"sdr-bars.mp4", "pq-bars.mov", "hlg-bars.mov"}) {
        std::string output = dir.file(source + "-out.mp4");
        expect_done(render({clip("b", media->file(source), frames(0, 5))}, 5, output,
                           profile(320, 180, 25, 1)),
                    output, 5);
        EXPECT_EQ(stream_values(output, "v:0",
                                "stream=pix_fmt,color_space,color_transfer,color_primaries"),
                  "yuv420p|bt709|bt709|bt709")
            << source;
        std::vector<int> seen = bar_values(output);
        ASSERT_EQ(seen.size(), 3 * names.size()) << source;
        if (wanted.empty()) {
            // The SDR render of the chart is the reference: its own bars as
            // BT.709 defines them.
            wanted = seen;
            EXPECT_NEAR(seen[0], 180, 2) << "75% grey of the SDR chart";
            EXPECT_NEAR(seen[21], 235, 2) << "white of the SDR chart";
            continue;
        }
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_NEAR(seen[i], wanted[i], 10) << source << ", " << names[i / 3] << ", "
                                                << "YUV"[i % 3];
        }
    }
}

TEST_F(BroadcastSources, TheSoundIsTheTrackMarkedDefault) {
    std::string output = dir.file("two-tracks-out.mp4");
    expect_done(render({clip("t", media->file("two-tracks.mov"), frames(0, 25))}, 25, output,
                       profile(64, 48, 25, 1)),
                output, 25);
    Sound heard = sound(output, 2);
    for (int channel = 0; channel < 2; ++channel) {
        EXPECT_GT(fit_tone(heard, channel, 9600, 38400, 500).amplitude, 0.1) << channel;
        EXPECT_LT(fit_tone(heard, channel, 9600, 38400, 300).amplitude, 0.003) << channel;
    }
}

// An audio file's cover art stands for its picture: held for the whole
// window, with the song's sound under it.
TEST_F(BroadcastSources, ACoverArtStillIsHeldForTheWindow) {
    std::string output = dir.file("song-out.mp4");
    expect_done(render({clip("s", media->file("song.m4a"), frames(10, 58))}, 48, output,
                       profile(160, 120, 24, 1)),
                output, 48);
    Pictures seen = pictures(output, 160, 120);
    ASSERT_EQ(seen.frames.size(), 48u);
    for (std::size_t f : {0u, 24u, 47u}) {
        // Red at BT.709 is Y 63, read back as full-range grey 55.
        EXPECT_NEAR(seen.mean(f), 55, 4) << "frame " << f;
    }
    Sound heard = sound(output, 2);
    EXPECT_GT(fit_tone(heard, 0, 9600, 86400, 440).amplitude, 0.05);
}

// The sample at which frame `frame` starts at num/den frames a second.
std::uint64_t sample_at(std::uint64_t frame, std::uint64_t num, std::uint64_t den) {
    return (2 * frame * 48000 * den + num) / (2 * num);
}

// How many samples the tone of tone.mov in samples [from, to) of `heard`
// lies after where it lies in the source, read from its phase: coarsely
// from the 200 Hz tone on the left, finely from the 1 kHz one on the right.
double tone_lateness(const Sound& heard, std::uint64_t from, std::uint64_t to) {
    // A tone lying d samples late has its phase d * 2 pi f / 48000 behind.
    auto lateness = [](const Tone& tone, double hz) {
        return -tone.phase / (2 * M_PI * hz) * 48000;
    };
    // Away from the joins, where the encoder smears the sound a little.
    std::uint64_t margin = std::min<std::uint64_t>(100, (to - from) / 8);
    double coarse = lateness(fit_tone(heard, 0, from + margin, to - margin, 200), 200);
    double fine = lateness(fit_tone(heard, 1, from + margin, to - margin, 1000), 1000);
    return fine + 48 * std::round((coarse - fine) / 48);
}

class SoundAtNtscRates : public BroadcastSources {
  protected:
    // Renders clips of `lengths` frames cut from the tone, each from where it
    // will stand on the timeline, so that the finished sound is the tone
    // itself, unbroken; then measures, from the tone's phase inside each clip
    // after the first, how many samples that clip's sound lies from where its
    // picture starts. The first clip has no join before it and is long, so
    // that the encoder's start-up lies well before the first join.
    std::vector<double> sound_offsets(const std::string& name, const std::vector<int>& lengths,
                                      std::uint64_t num, std::uint64_t den,
                                      const teska::testing::EnvChanges& extra) {
        Array clips;
        std::uint64_t total = 0;
        for (std::size_t k = 0; k < lengths.size(); ++k) {
            clips.push_back(clip("c" + std::to_string(k), media->file("tone.mov"),
                                 frames(total, total + lengths[k])));
            total += lengths[k];
        }
        std::string output = dir.file(name + ".mp4");
        RunResult result = render(clips, total, output, profile(64, 48, num, den), extra);
        if (result.code != 0) {
            ADD_FAILURE() << name << "\n" << result.describe();
            return {};
        }
        EXPECT_EQ(render_lines(result).back(),
                  done_line("r", render_lines(result).size() + 2, output, total, total))
            << name;
        Sound heard = sound(output, 2);
        std::vector<double> offsets;
        std::uint64_t start = lengths[0];
        for (std::size_t k = 1; k < lengths.size(); ++k) {
            offsets.push_back(tone_lateness(heard, sample_at(start, num, den),
                                            sample_at(start + lengths[k], num, den)));
            start += lengths[k];
        }
        return offsets;
    }

    static void expect_within_half_a_sample(const std::vector<double>& offsets,
                                            const std::string& what) {
        ASSERT_FALSE(offsets.empty()) << what;
        for (std::size_t k = 0; k < offsets.size(); ++k) {
            EXPECT_LT(std::fabs(offsets[k]), 0.5) << what << ": clip " << k + 1 << "'s sound is "
                                                  << offsets[k] << " samples after its picture";
        }
    }
};

const teska::testing::EnvChanges SINGLE_RUN = {};
const teska::testing::EnvChanges IN_CHUNKS = {{"TESKA_CHUNK_CLIPS", "9"}};

TEST_F(SoundAtNtscRates, TwoHundredOneFrameClipsAt2997KeepTheirSoundAtEveryJoin) {
    std::vector<int> ones(201, 1);
    ones[0] = 12;
    expect_within_half_a_sample(sound_offsets("ones-single", ones, 30000, 1001, SINGLE_RUN),
                                "single run");
    expect_within_half_a_sample(sound_offsets("ones-chunked", ones, 30000, 1001, IN_CHUNKS),
                                "in chunks");
}

TEST_F(SoundAtNtscRates, ClipsOfMixedLengthsKeepTheirSoundAtEveryRate) {
    std::vector<int> lengths = {12};
    for (int k = 0; k < 40; ++k) lengths.push_back(std::vector<int>{1, 2, 3, 5, 7, 4}[k % 6]);
    struct Rate {
        std::uint64_t num, den;
    };
    for (Rate rate :
         {Rate{24000, 1001}, Rate{24, 1}, Rate{25, 1}, Rate{30000, 1001}, Rate{60000, 1001}}) {
        std::string name = std::to_string(rate.num) + "-" + std::to_string(rate.den);
        expect_within_half_a_sample(
            sound_offsets(name + "-single", lengths, rate.num, rate.den, SINGLE_RUN),
            name + ", single run");
        expect_within_half_a_sample(
            sound_offsets(name + "-chunked", lengths, rate.num, rate.den, IN_CHUNKS),
            name + ", in chunks");
    }
}

// The clips' sound as the standard fold-down to stereo has it: each
// channel's tone on the left and right at these levels.
struct Heard {
    double hz, left, right;
};

TEST_F(BroadcastSources, EveryLayoutFoldsDownAtTheStandardLevels) {
    const double full = 0.1, down3 = 0.1 * std::sqrt(0.5), none = 0;
    struct Case {
        std::string source;
        std::vector<Heard> tones;
    };
    const std::vector<Case> cases = {
        // Mono on both channels at its full level.
        {"mono.mov", {{300, full, full}}},
        {"stereo.mov", {{300, full, none}, {500, none, full}}},
        // FL FR FC LFE BL BR: fronts at full level, centre and surrounds 3 dB
        // down, LFE left out.
        {"5.1.mov",
         {{300, full, none},
          {500, none, full},
          {700, down3, down3},
          {1100, none, none},
          {1300, down3, none},
          {1700, none, down3}}},
        // FL FR FC LFE BL BR SL SR.
        {"7.1.mov",
         {{300, full, none},
          {500, none, full},
          {700, down3, down3},
          {1100, none, none},
          {1300, down3, none},
          {1700, none, down3},
          {1900, down3, none},
          {2300, none, down3}}},
    };
    constexpr std::uint64_t CLIP = 25;
    Array clips;
    for (const Case& c : cases)
        clips.push_back(clip(c.source, media->file(c.source), frames(0, CLIP)));
    clips.push_back(clip("loud", media->file("loud-5.1.mov"), frames(0, CLIP)));
    const std::uint64_t total = CLIP * (cases.size() + 1);
    std::string output = dir.file("layouts.mp4");
    expect_done(render(clips, total, output, profile(64, 48, 25, 1)), output, total);
    Sound heard = sound(output, 2);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // The middle 0.6 s of the clip's second.
        std::size_t from = k * 48000 + 9600, to = from + 28800;
        for (const Heard& tone : cases[k].tones) {
            for (int channel = 0; channel < 2; ++channel) {
                double wanted = channel == 0 ? tone.left : tone.right;
                double level = fit_tone(heard, channel, from, to, tone.hz).amplitude;
                std::string what = cases[k].source + ", " + std::to_string(tone.hz) + " Hz, " +
                                   (channel == 0 ? "left" : "right");
                if (wanted == 0) {
                    EXPECT_LT(level, 0.1 * 0.03) << what;  // 30 dB below the tone
                } else {
                    EXPECT_NEAR(20 * std::log10(level / wanted), 0, 0.5)
                        << what << ": " << level << " for " << wanted;
                }
            }
        }
    }
    // 0.9 on every channel folds down to about 2.2: held below full scale,
    // at about -1 dBFS, instead of clipping.
    const std::size_t loud = cases.size() * 48000;
    for (int channel = 0; channel < 2; ++channel) {
        EXPECT_LT(heard.peak(channel, loud, loud + 48000), 0.99f)
            << "loud 5.1, channel " << channel;
        EXPECT_GT(fit_tone(heard, channel, loud + 9600, loud + 38400, 440).amplitude, 0.8)
            << "loud 5.1, channel " << channel;
    }
}

// Every picture of the file as it was coded, yuv420p at `width` x `height`.
std::vector<std::string> coded_pictures(const std::string& path, int width, int height) {
    std::string raw = run_tool(REAL_FFMPEG, {"-v", "error", "-i", path, "-f", "rawvideo",
                                             "-pix_fmt", "yuv420p", "-"})
                          .out;
    const std::size_t size = static_cast<std::size_t>(width * height * 3 / 2);
    std::vector<std::string> result;
    for (std::size_t at = 0; at + size <= raw.size(); at += size)
        result.push_back(raw.substr(at, size));
    return result;
}

double rms(const Sound& heard, int channel, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        double x = heard.samples[i * heard.channels + channel];
        sum += x * x;
    }
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

// One clip of the mixed timeline: which source, its window's first frame,
// its length, and where it stands on the timeline.
struct Placed {
    std::string source;
    std::uint64_t first, length, at;
};

// A timeline of every kind of source at 30000/1001: each kind once long
// enough to be measured and twice as a single frame, with a short run of the
// phase tone (cut from where it stands, so that it is the tone unbroken)
// after every clip, so that each join has the tone on one side.
std::vector<Placed> mixed_timeline() {
    struct Kind {
        std::string source;
        std::uint64_t first, length;
    };
    const std::vector<Kind> kinds = {
        {"1080i-like.mp4", 0, 20}, {"480i-like.mp4", 0, 20}, {"1080i-box.mp4", 0, 20},
        {"480i-box.mp4", 0, 20},   {"sdr-bars.mp4", 0, 4},   {"pq-bars.mov", 0, 4},
        {"hlg-bars.mov", 0, 4},    {"mono.mov", 5, 15},      {"stereo.mov", 5, 15},
        {"5.1.mov", 5, 15},        {"7.1.mov", 5, 15},       {"709.mp4", 2, 6},
        {"601.mp4", 2, 6},
    };
    constexpr std::uint64_t TONE = 3;
    std::vector<Placed> placed;
    std::uint64_t total = 0;
    auto add = [&](const std::string& source, std::uint64_t first, std::uint64_t length) {
        placed.push_back({source, first, length, total});
        total += length;
    };
    add("tone.mov", 0, 12);  // the encoder's start-up falls in here
    for (const Kind& kind : kinds) {
        for (std::uint64_t first :
             {kind.first, kind.first + kind.length, kind.first + kind.length + 1}) {
            add(kind.source, first, first == kind.first ? kind.length : 1);
            add("tone.mov", total, TONE);
        }
    }
    return placed;
}

// The encoder told to code the pictures without loss, so that what the
// render's chains made can be read back to the byte.
std::string lossless_encoder(const TempDir& dir) {
    return dir.write_script("lossless-ffmpeg",
                            "for a; do shift\n"
                            "  if [ -n \"$crf\" ]; then set -- \"$@\" 0; crf=; continue; fi\n"
                            "  if [ \"$a\" = -crf ]; then set -- \"$@\" -qp; crf=1; continue; fi\n"
                            "  set -- \"$@\" \"$a\"\n"
                            "done\nexec " +
                                REAL_FFMPEG + " \"$@\"");
}

bool is_interlaced(const std::string& source) { return source.find("0i-") != std::string::npos; }

// Fields of an interlaced clip's output frames show one moment.
void expect_no_combing(const std::string& output, const std::vector<std::string>& coded,
                       const Placed& c, const std::string& what) {
    Pictures luma{320, 180, {}};
    for (std::uint64_t f = c.at; f < c.at + c.length; ++f)
        luma.frames.push_back(coded[f].substr(0, 320 * 180));
    for (std::size_t f = 0; f < luma.frames.size(); ++f) {
        // Inside both boxes for both sources: the 480i one is pillarboxed.
        EXPECT_LT(field_difference(luma, f, 0.18, 0.35, 0.36, 0.65), 12)
            << what << ", left box, frame " << f;
        EXPECT_LT(field_difference(luma, f, 0.64, 0.35, 0.81, 0.65), 12)
            << what << ", right box, frame " << f;
    }
    // The detector reads testsrc2 pictures taken at this rate as interlaced
    // even where they never had fields, so it judges the moving box only.
    if (c.length == 1 || c.source.find("box") == std::string::npos) return;
    FieldCounts counts = detect_fields(output, "trim=start_frame=" + std::to_string(c.at) +
                                                   ":end_frame=" + std::to_string(c.at + c.length));
    std::string seen_as = what + ": TFF " + std::to_string(counts.tff) + ", BFF " +
                          std::to_string(counts.bff) + ", progressive " +
                          std::to_string(counts.progressive) + ", undetermined " +
                          std::to_string(counts.undetermined);
    EXPECT_GE(counts.progressive, static_cast<int>(c.length) * 6 / 10) << seen_as;
    EXPECT_LE(counts.tff + counts.bff, static_cast<int>(c.length) * 15 / 100) << seen_as;
}

// Each channel's tones after the standard fold-down, as amplitudes.
const std::vector<std::pair<std::string, std::vector<double>>> FOLDED = {
    {"mono.mov", {0.1}},
    {"stereo.mov", {0.1}},
    {"5.1.mov", {0.1, 0.1 * M_SQRT1_2, 0.1 * M_SQRT1_2}},
    {"7.1.mov", {0.1, 0.1 * M_SQRT1_2, 0.1 * M_SQRT1_2, 0.1 * M_SQRT1_2}},
};

void expect_folded_levels(const Sound& heard, const Placed& c, const std::string& what) {
    auto folded = std::find_if(FOLDED.begin(), FOLDED.end(),
                               [&](const auto& row) { return row.first == c.source; });
    if (folded == FOLDED.end() || c.length == 1) return;
    double sum = 0;
    for (double amplitude : folded->second) sum += amplitude * amplitude / 2;
    const double wanted = std::sqrt(sum);
    // Away from the joins, where the encoder smears the sound.
    std::size_t from = sample_at(c.at, 30000, 1001) + 2400;
    std::size_t to = sample_at(c.at + c.length, 30000, 1001) - 2400;
    for (int channel = 0; channel < 2; ++channel) {
        double level = rms(heard, channel, from, to);
        EXPECT_NEAR(20 * std::log10(level / wanted), 0, 1.5)
            << what << ", channel " << channel << ": RMS " << level << " for " << wanted;
    }
}

// Measures each clip of the mixed timeline on the published file.
void expect_mixed_timeline(const RunResult& result, const std::string& output,
                           const std::vector<Placed>& timeline, const std::string& path,
                           const TempDir& media) {
    const std::uint64_t total = timeline.back().at + timeline.back().length;
    ASSERT_EQ(result.code, 0) << path << "\n" << result.describe();
    ASSERT_EQ(render_lines(result).back(),
              done_line("r", render_lines(result).size() + 2, output, total, total))
        << path;
    std::vector<std::string> coded = coded_pictures(output, 320, 180);
    ASSERT_EQ(coded.size(), total) << path;
    Sound heard = sound(output, 2);
    ASSERT_GE(heard.length(), sample_at(total, 30000, 1001)) << path;
    std::vector<int> sdr_bars;
    for (std::size_t k = 0; k < timeline.size(); ++k) {
        const Placed& c = timeline[k];
        const std::string what = path + ", clip " + std::to_string(k) + " (" + c.source +
                                 " from frame " + std::to_string(c.first) + ", " +
                                 std::to_string(c.length) + " frames)";
        if (c.source == "tone.mov" && k > 0) {
            double late = tone_lateness(heard, sample_at(c.at, 30000, 1001),
                                        sample_at(c.at + c.length, 30000, 1001));
            EXPECT_LT(std::fabs(late), 0.5)
                << what << ": sound " << late << " samples after its picture";
        }
        if (is_interlaced(c.source)) expect_no_combing(output, coded, c, what);
        expect_folded_levels(heard, c, what);
        if (c.source.find("bars") != std::string::npos && c.length > 1) {
            std::vector<int> seen = bar_values_in(coded[c.at + 2]);
            if (c.source == "sdr-bars.mp4") {
                sdr_bars = seen;
                EXPECT_NEAR(seen[0], 180, 2) << what << ": 75% grey";
                EXPECT_NEAR(seen[21], 235, 2) << what << ": white";
                continue;
            }
            ASSERT_EQ(seen.size(), sdr_bars.size()) << what;
            for (std::size_t i = 0; i < seen.size(); ++i) {
                EXPECT_NEAR(seen[i], sdr_bars[i], 10) << what << ", bar " << i / 3 << ", "
                                                      << "YUV"[i % 3];
            }
        }
        if (c.source == "709.mp4" || c.source == "601.mp4") {
            std::string before = raw_pictures(
                media.file(c.source), chain_before(c.first, c.first + c.length, "30000/1001"));
            std::string now;
            for (std::uint64_t f = c.at; f < c.at + c.length; ++f) now += coded[f];
            EXPECT_EQ(before.size(), c.length * 320 * 180 * 3 / 2) << what;
            EXPECT_TRUE(before == now)
                << what << ": the first difference at byte "
                << std::mismatch(before.begin(), before.end(), now.begin(), now.end()).first -
                       before.begin();
        }
    }
}

// Interlaced, PQ, HLG, mono, stereo, 5.1, 7.1 and progressive SDR sources in
// one timeline of long and one-frame clips at 30000/1001, rendered whole and
// in chunks, the pictures coded without loss.
TEST_F(BroadcastSources, AMixedTimelineOfEveryKindIsRightOnBothPaths) {
    const std::vector<Placed> timeline = mixed_timeline();
    const std::uint64_t total = timeline.back().at + timeline.back().length;
    Array clips;
    for (std::size_t k = 0; k < timeline.size(); ++k) {
        const Placed& c = timeline[k];
        clips.push_back(clip("c" + std::to_string(k), media->file(c.source),
                             frames(c.first, c.first + c.length)));
    }
    const std::string encoder = lossless_encoder(dir);
    for (const auto& [path, chunks] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"single run", std::nullopt}, {"in chunks", "9"}}) {
        std::string output = dir.file("mixed-" + std::to_string(chunks.has_value()) + ".mp4");
        RunResult result = render(clips, total, output, profile(320, 180, 30000, 1001),
                                  {{"TESKA_FFMPEG_BIN", encoder}, {"TESKA_CHUNK_CLIPS", chunks}});
        expect_mixed_timeline(result, output, timeline, path, *media);
    }
}

}  // namespace
}  // namespace teska::render
