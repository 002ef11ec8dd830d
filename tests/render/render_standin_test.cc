// The render against stand-in tools: argument lists, progress relay, the
// encoder's ends, the frame check and publication, each judged on the whole
// event lines and on what is left on disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;
using teska::testing::recorded_args;

// A stand-in prober's report of a source with one stereo audio stream.
const std::string STEREO_REPORT =
    R"(echo '{"streams":[{"codec_type":"audio","channels":2}],"format":{}}')";

// The part of a clip's video chain that follows its trim, alike for source clips and placeholders.
// The setpts restarts the trimmed pictures at time 0, and the frame size is written in, so this
// constant fits only a 640x360 profile.
const std::string VIDEO_TAIL_640 =
    ",setpts=PTS-STARTPTS,scale=iw*sar:ih,setsar=1,scale=640:360:force_original_aspect_ratio="
    "decrease:in_color_matrix=bt709:out_color_matrix=bt709,pad=640:360:(ow-iw)/2:(oh-ih)/2,"
    "format=yuv420p,setsar=1";
// How a stereo source's sound begins, right after its input label. It ends in a comma because the
// cut (atrim and so on) is appended straight to it.
const std::string SOURCE_SOUND =
    "aresample=48000:first_pts=0:rematrix_maxval=1,aformat=channel_layouts=stereo,";
// Compared in this order, between the -map options and the temporary file at the end of the
// encoder's argument list.
const Lines ENCODING_OPTIONS = {"-fps_mode", "vfr",   "-c:v",      "libx264",   "-preset",
                                "veryfast",  "-crf",  "18",        "-c:a",      "aac",
                                "-ar",       "48000", "-movflags", "+faststart"};

// The prober log of a whole render: the sound check of each source in turn,
// then the frame count of the temporary file.
// A prober log with its sound checks, which run side by side and so log in
// any order, sorted by source; the frame count after them stays last.
Lines sound_checks_sorted(const Lines& log) {
    // A "---" opens a new run and stays as its first element, so joining the runs again gives back
    // a log of the same form. Anything before the first marker would be dropped.
    std::vector<Lines> runs;
    for (const std::string& arg : log) {
        if (arg == "---") runs.emplace_back();
        if (!runs.empty()) runs.back().push_back(arg);
    }
    // Runs compare element by element, and two sound checks differ only in their last argument, so
    // this orders them by source: mute.mov before src.mov. The last run, the frame count, is kept
    // out of the sort. With no run at all, end() - 1 would be invalid, hence the size check.
    if (runs.size() > 1) std::sort(runs.begin(), runs.end() - 1);
    Lines sorted;
    for (const Lines& run : runs) sorted.insert(sorted.end(), run.begin(), run.end());
    return sorted;
}

// Builds the log in the order `sources` has. With more than one source the real order can differ,
// so callers pass both this and the recorded log through sound_checks_sorted; with a single source
// the two can be compared directly.
Lines expected_prober_log(const Lines& sources, const std::string& temporary) {
    Lines log;
    for (const std::string& source : sources) {
        log.insert(
            log.end(),
            {"---", "-v", "error", "-show_entries",
             "stream=codec_type,codec_name,sample_rate,time_base,channels,field_order,"
             "color_transfer,color_range,pix_fmt:stream_disposition=default,attached_pic:format="
             "format_name",
             "-of", "json", source});
    }
    log.insert(log.end(),
               {"---", "-v", "error", "-threads", "0", "-select_streams", "v:0", "-count_frames",
                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", temporary});
    return log;
}

// Gives each test a directory of its own with two scripts in place of the encoder and the prober.
// A test shapes the scripts through set_encoder and set_prober, calls run, then compares the event
// lines, the three logs and the files left behind.
class RenderStandIns : public ::testing::Test {
  protected:
    // Must stay declared before the log paths: members are initialised in order of declaration,
    // and the initialisers below call dir.file.
    TempDir dir;
    std::string encoder_log = dir.file("encoder.log");
    std::string prober_log = dir.file("prober.log");
    std::string calls_log = dir.file("calls.log");
    std::string encoder_bin;
    std::string prober_bin;

    // The defaults are an encoder that succeeds and a prober that reports stereo for whichever
    // source it is asked about, mute.mov included. A test that needs mute.mov to be silent has to
    // set a prober that looks at $last.
    void SetUp() override {
        dir.write("src.mov", "source");
        dir.write("mute.mov", "source without audio");
        set_encoder("printf 'NEW' > \"$last\"");
        set_prober(STEREO_REPORT, "echo 1");
    }

    // `then` runs with $last holding the last argument (the temporary file).
    void set_encoder(const std::string& then) {
        // The call is logged before the body runs, so a body that exits or kills itself still
        // shows up in calls(). The loop leaves the final argument in $last, which the bodies use
        // as the file to write.
        encoder_bin =
            dir.write_script("encoder", "echo encoder >> '" + calls_log + "'\n" +
                                            teska::testing::record_args_script(
                                                encoder_log, "for a; do last=$a; done\n" + then));
    }

    // Every run appends "---" and its arguments to the prober log, in one
    // write: the sound checks run side by side, and a record written a line
    // at a time would interleave with another's.
    void set_prober(const std::string& audio_body, const std::string& count_body) {
        // The whole record is built in a variable first, then appended by a single printf; the
        // substitution strips the final line feed and that printf puts it back. The argument list
        // is padded with spaces so that -count_frames matches as a whole word wherever it stands.
        // `count_body` answers such a run and `audio_body` any other.
        prober_bin = dir.write_script(
            "prober", "echo prober >> '" + calls_log + "'\nrecord=$(printf '%s\\n' --- \"$@\")\n" +
                          "printf '%s\\n' \"$record\" >> '" + prober_log +
                          "'\nfor a; do last=$a; done\ncase \" $* \" in *' -count_frames '*) " +
                          count_body + ";; *) " + audio_body + ";; esac");
    }

    // Reads encoder_bin and prober_bin at the time of the call, so a test that swaps a tool for a
    // missing or unusable one must do so first, and after any set_encoder or set_prober, which
    // assign them again.
    RunResult run(const std::string& manifest) {
        return run_render(manifest, dir.path(), encoder_bin, prober_bin);
    }

    // Both scripts append to this one log, which makes it the place where the order of encoder
    // runs against prober runs can be seen; the argument logs are separate.
    Lines calls() const { return split_lines(read_file(calls_log)); }

    // The value of -filter_complex the encoder was given, cut at its ';'.
    Lines recorded_chains() const {
        // For each clip in turn the graph holds a video chain and then a sound chain, followed by
        // the join of the pictures and the join of the sound. Clip i, counted from 0, therefore
        // has its sound at index 2i + 1, and a single clip without subtitles gives 4 chains.
        Lines args = recorded_args(encoder_log);
        // Stops one short of the end so that the option's value at i + 1 exists.
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] != "-filter_complex") continue;
            Lines chains;
            std::string graph = args[i + 1];
            std::size_t start = 0;
            // Each pass takes the text up to the next ';' and moves past it. What follows the last
            // ';' is added after the loop, so "a;b;c" gives three chains. A ';' inside a quoted
            // file name would be cut as well.
            for (std::size_t semi; (semi = graph.find(';', start)) != std::string::npos;
                 start = semi + 1) {
                chains.push_back(graph.substr(start, semi - start));
            }
            chains.push_back(graph.substr(start));
            return chains;
        }
        // Empty when no graph was recorded. Tests that expect a failed sound check compare with
        // this to show that the encoder never started.
        return {};
    }
};

TEST_F(RenderStandIns, FullRunPassesExactArgumentsAndPublishes) {
    // Only src.mov gets a report. For mute.mov no pattern matches, so the script prints nothing
    // and exits with 0, which stands for a source without sound. The count of 87 is the sum of the
    // clips: 50 + 25 + 12 frames.
    set_prober("case \"$last\" in src.mov) " + STEREO_REPORT + ";; esac", "echo 87");
    // The progress goes to the error stream because the encoder is told "-progress pipe:2".
    set_encoder("printf 'NEW' > \"$last\"\nprintf 'frame=40\\nframe=87\\n' >&2");
    std::string manifest =
        manifest_text("ep1/v2",
                      {clip("c1", "src.mov", frames(10, 60)), placeholder("gap", 25),
                       clip("c2", "mute.mov", nullptr, 12)},
                      {{"profile", profile(640, 360, 25, 1)},
                       {"preview", true},
                       {"subtitles", "subs/ep1 final's.srt"},
                       {"expected_frames", 87},
                       {"output", "out/ep1.mp4"}});
    RunResult result = run(manifest);

    ASSERT_EQ(result.code, 0) << result.describe();
    // Sequence numbers of the lines compared here begin at 3. Each progress line takes the next
    // number and the final line follows on: 3, 4, then 5.
    EXPECT_EQ(render_lines(result),
              (Lines{progress_line("ep1/v2", 3, 40, 87), progress_line("ep1/v2", 4, 87, 87),
                     done_line("ep1/v2", 5, "out/ep1.mp4", 87, 87)}))
        << result.describe();
    EXPECT_EQ(result.err, "");
    // One sound check for each of the two source files and none for the placeholder, then the
    // encoder, then the frame count.
    EXPECT_EQ(calls(), (Lines{"prober", "prober", "encoder", "prober"}));

    // Both sides are sorted because the two checks may finish in either order.
    EXPECT_EQ(sound_checks_sorted(recorded_args(prober_log)),
              sound_checks_sorted(expected_prober_log({"src.mov", "mute.mov"}, "/dev/fd/3")));

    // Beside the plain cut, scale and join, the graph squares pixels first
    // (the join needs one sample aspect ratio and the frame square pixels),
    // counts frames and sound from the start of each file, makes every sound
    // stereo without clipping, pads the sound to the picture's 87 frames and
    // tags the picture BT.709; "-fps_mode vfr" keeps the encoder from
    // repeating pictures over a clip whose video ends early. Each clip's
    // sound lasts exactly the samples its picture spans on the timeline, and
    // picture and sound are joined apart, the pictures timed by number.
    Lines expected_encoder = {"-v",
                              "error",
                              "-progress",
                              "pipe:2",
                              "-nostats",
                              "-i",
                              "src.mov",
                              "-f",
                              "lavfi",
                              "-i",
                              "color=c=black:s=640x360:r=25/1",
                              "-i",
                              "mute.mov",
                              "-filter_complex",
                              "[0:v]fps=25/1:start_time=0,trim=start_frame=10:end_frame=60" +
                                  VIDEO_TAIL_640 + "[v0];[0:a]" + SOURCE_SOUND +
                                  "atrim=start=0.4,asetpts=PTS-STARTPTS,apad=whole_len=96000,"
                                  "atrim=end_sample=96000[a0];"
                                  "[1:v]fps=25/1:start_time=0,trim=start_frame=0:end_frame=25" +
                                  VIDEO_TAIL_640 +
                                  "[v1];anullsrc=channel_layout=stereo:sample_rate=48000,"
                                  "atrim=end_sample=48000[a1];"
                                  "[2:v]fps=25/1:start_time=0,trim=start_frame=0:end_frame=12" +
                                  VIDEO_TAIL_640 +
                                  "[v2];anullsrc=channel_layout=stereo:sample_rate=48000,"
                                  "atrim=end_sample=23040[a2];"
                                  "[v0][v1][v2]concat=n=3:v=1:a=0,setpts=N*1/25/TB,"
                                  "setparams=color_primaries=bt709:color_trc=bt709:"
                                  "colorspace=bt709[vout];[a0][a1][a2]concat=n=3:v=0:a=1,"
                                  "apad=whole_len=167040[aout];"
                                  "[vout]subtitles='subs/ep1 final\\'\\''s.srt'[vsub]",
                              "-map",
                              "[vsub]",
                              "-map",
                              "[aout]"};
    // The codec options come after the maps and before the output, since the encoder applies
    // output options to the next output file named.
    expected_encoder.insert(expected_encoder.end(), ENCODING_OPTIONS.begin(),
                            ENCODING_OPTIONS.end());
    // The temporary file is written and counted through the worker's own
    // descriptor, never by its name.
    expected_encoder.insert(expected_encoder.end(), {"-f", "mp4", "-y", "/dev/fd/3"});
    // The numbers in the graph follow from 25 frames and 48000 samples a second. Frame 10 starts
    // at 10/25 = 0.4 s; 50 frames last 2 s or 96000 samples, 25 frames 48000, and 12 frames 12/25
    // x 48000 = 23040. Together they make 167040, the same as 87/25 x 48000 for the whole picture.
    EXPECT_EQ(recorded_args(encoder_log), expected_encoder);

    // The test never makes "out", so the worker had to. The listing also shows that no temporary
    // name is left beside the published file.
    EXPECT_EQ(read_file(dir.file("out/ep1.mp4")), "NEW");
    EXPECT_EQ(list_dir(dir.file("out")), Lines{"ep1.mp4"});
}

TEST_F(RenderStandIns, PathsThatToolsWouldMisreadArePassedWithDotSlash) {
    // A name that starts with '-' would be taken for an option; "./" in front makes it plainly a
    // path. The output "x:y/o.mp4" has a colon, which the encoder could read as a protocol prefix,
    // but it is given the descriptor path instead.
    dir.write("-a.mov", "source");
    set_prober(STEREO_REPORT, "echo 5");
    std::string manifest =
        manifest_text("r", {clip("c", "-a.mov", frames(0, 5))}, {{"output", "x:y/o.mp4"}});
    RunResult result = run(manifest);

    ASSERT_EQ(result.code, 0) << result.describe();
    Lines args = recorded_args(encoder_log);
    // The five arguments "-v error -progress pipe:2 -nostats" come first, so the first input sits
    // at 5 and 6. The size is asserted because indexing past the end would be undefined.
    ASSERT_GE(args.size(), 7u);
    EXPECT_EQ(args[5], "-i");
    EXPECT_EQ(args[6], "./-a.mov");
    EXPECT_EQ(args.back(), "/dev/fd/3");
    EXPECT_EQ(recorded_args(prober_log), expected_prober_log({"./-a.mov"}, "/dev/fd/3"));
    EXPECT_EQ(render_lines(result), Lines{done_line("r", 3, "x:y/o.mp4", 5, std::nullopt)});
    EXPECT_EQ(read_file(dir.file("x:y/o.mp4")), "NEW");
}

// The prober's report decides, however the prober ended: the first audio
// stream's channel count picks how the sound becomes stereo, and a report of
// another shape that names "audio" still gives sound (its channels unknown,
// it is folded down and limited as surround sound is); without one, only an
// exit code of 0 means no sound. Every other end fails the render, naming
// the clip and the cause, before the encoder starts: a clip is never made
// silent because its check went wrong.
TEST_F(RenderStandIns, AudioProbeOutcomesChooseTheSoundChainOrEndTheRender) {
    // The end that the chains of sourced sound share. The clip has 24 frames at 24 a second, so
    // its sound is padded and then cut to exactly 48000 samples.
    const std::string cut =
        "atrim=start=0,asetpts=PTS-STARTPTS,apad=whole_len=48000,atrim=end_sample=48000[a0]";
    const std::string stereo_chain = "[0:a]" + SOURCE_SOUND + cut;
    // The single channel is copied to left and right at full level.
    const std::string mono_chain = "[0:a]aresample=48000:first_pts=0,pan=stereo|c0=c0|c1=c0," + cut;
    // Folding many channels into two can add up to more than full scale. Floating-point samples
    // carry the excess without clipping, and the limiter then brings the peaks down to 0.891,
    // about -1 dB. The low-frequency channel is left out of the mix.
    const std::string folded_chain =
        "[0:a]aresample=48000:first_pts=0:internal_sample_fmt=fltp:clev=0.7071:slev=0.7071:"
        "lfe_mix_level=0,aformat=channel_layouts=stereo,atrim=start=0,asetpts=PTS-STARTPTS,"
        "alimiter=limit=0.891:level=0:latency=1,apad=whole_len=48000,atrim=end_sample=48000[a0]";
    // Generated sound, so there is no [0:a] label: the source has no stream to take it from.
    const std::string silence_chain =
        "anullsrc=channel_layout=stereo:sample_rate=48000,atrim=end_sample=48000[a0]";
    const std::string failed = "镜头 c 的声音检查失败：";
    struct Case {
        std::string name;
        std::string audio_body;
        std::string expected_chain;  // empty: the render ends with `expected_message`
        std::string expected_message;
    };
    // The cases fall into three groups: well-formed reports, where the channel count decides;
    // other output, where the word "audio" decides; and failures without either. The video stream
    // titled "audio" belongs to the first group and gives silence, because a report that parses is
    // judged by its stream types and not by the words in it.
    const std::vector<Case> cases = {
        {"a stereo stream", STEREO_REPORT, stereo_chain, ""},
        {"after a video stream",
         R"(echo '{"streams":[{"codec_type":"video","field_order":"progressive"},{"codec_type":"audio","channels":2}],"format":{}}')",
         stereo_chain, ""},
        {"despite a failing exit", STEREO_REPORT + "; exit 1", stereo_chain, ""},
        {"mono", R"(echo '{"streams":[{"codec_type":"audio","channels":1}],"format":{}}')",
         mono_chain, ""},
        {"5.1", R"(echo '{"streams":[{"codec_type":"audio","channels":6}],"format":{}}')",
         folded_chain, ""},
        {"the first of two",
         R"(echo '{"streams":[{"codec_type":"audio","channels":6},{"codec_type":"audio","channels":1}],"format":{}}')",
         folded_chain, ""},
        {"channels not said", R"(echo '{"streams":[{"codec_type":"audio"}],"format":{}}')",
         folded_chain, ""},
        {"only a video stream",
         R"(echo '{"streams":[{"codec_type":"video","tags":{"title":"audio"}}],"format":{}}')",
         silence_chain, ""},
        {"another shape naming audio", "echo audio", folded_chain, ""},
        {"audio among other text", "printf 'x\\naudio\\n'", folded_chain, ""},
        {"audio, then killed", "echo audio; kill -KILL $$", folded_chain, ""},
        {"no audio stream", ":", silence_chain, ""},
        {"case matters", "echo Audio", silence_chain, ""},
        {"a failing prober", "echo 'broken' >&2; exit 1", "",
         failed + "ffprobe 退出码 Some(1)，未发布"},
        {"a failing prober that printed something else", "echo video; exit 2", "",
         failed + "ffprobe 退出码 Some(2)，未发布"},
        {"killed prober", "kill -KILL $$", "", failed + "ffprobe 退出码 None（信号 9），未发布"},
        {"a prober that cannot be started", "", "",
         failed + "无法运行 ffprobe：No such file or directory (os error 2)，未发布"},
    };
    for (const auto& c : cases) {
        set_prober(c.audio_body, "echo 24");
        // An empty body marks the case of a prober that cannot be started. This has to follow
        // set_prober, which would otherwise point prober_bin back at a working script.
        if (c.audio_body.empty()) prober_bin = dir.file("no-such-prober");
        // Without this a case whose encoder never starts would read the arguments left by the case
        // before it.
        std::remove(encoder_log.c_str());
        // Clears the file an earlier case published, so the check for an empty directory speaks
        // for this case alone.
        std::filesystem::remove_all(dir.file("out"));
        RunResult result = run(
            manifest_text("r", {clip("c", "src.mov", frames(0, 24))}, {{"output", "out/o.mp4"}}));
        Lines chains = recorded_chains();
        if (c.expected_chain.empty()) {
            EXPECT_EQ(result.code, 3) << c.name << "\n" << result.describe();
            EXPECT_EQ(render_lines(result),
                      Lines{clip_error_line("r", 3, "c", "RENDER_FAILED", c.expected_message)})
                << c.name;
            EXPECT_EQ(chains, Lines{}) << c.name << ": the encoder ran";
            EXPECT_EQ(list_dir(dir.file("out")), Lines{}) << c.name;
            continue;
        }
        EXPECT_EQ(result.code, 0) << c.name << "\n" << result.describe();
        // Two chains for the clip and two joins; the sound chain is at index 1.
        ASSERT_EQ(chains.size(), 4u) << c.name;
        EXPECT_EQ(chains[1], c.expected_chain) << c.name;
    }
}

// Clips cut from the same source share its one probe; each still gets what
// it says, in clip order.
TEST_F(RenderStandIns, ASourceThatSeveralClipsNameIsProbedOnce) {
    // Four clips of one frame each, hence the count of 4. Three of them name src.mov.
    set_prober("case \"$last\" in src.mov) " + STEREO_REPORT + ";; esac", "echo 4");
    std::string manifest =
        manifest_text("r",
                      {clip("a", "src.mov", frames(0, 1)), clip("b", "mute.mov", frames(0, 1)),
                       clip("c", "src.mov", frames(5, 6)), clip("d", "src.mov", frames(9, 10))},
                      {{"output", "out/o.mp4"}});
    RunResult result = run(manifest);

    ASSERT_EQ(result.code, 0) << result.describe();
    // Two sound checks for four clips: one for each distinct source.
    EXPECT_EQ(calls(), (Lines{"prober", "prober", "encoder", "prober"}));
    EXPECT_EQ(sound_checks_sorted(recorded_args(prober_log)),
              sound_checks_sorted(expected_prober_log({"src.mov", "mute.mov"}, "/dev/fd/3")));
    Lines chains = recorded_chains();
    ASSERT_GE(chains.size(), 8U);
    // Sharing a probe does not mean sharing an input. The encoder still gets one input per clip,
    // so clips c and d take their sound from inputs 2 and 3, although these are the same file as
    // input 0. Clip b is silent and uses none.
    EXPECT_TRUE(chains[1].starts_with("[0:a]")) << chains[1];
    EXPECT_TRUE(chains[3].starts_with("anullsrc")) << chains[3];
    EXPECT_TRUE(chains[5].starts_with("[2:a]")) << chains[5];
    EXPECT_TRUE(chains[7].starts_with("[3:a]")) << chains[7];
}

TEST_F(RenderStandIns, AMissingProberMeansNoFrameCount) {
    // The clip is a placeholder, so no sound check needs the prober and the render gets as far as
    // the count. Here a prober that cannot be started only leaves the frame count unknown and the
    // file is still published; in a sound check it would end the render.
    prober_bin = dir.file("no-such-prober");
    RunResult result =
        run(manifest_text("r", {placeholder("c", 24)},
                          {{"preview", true}, {"output", "o.mp4"}, {"expected_frames", 24}}));
    ASSERT_EQ(result.code, 0) << result.describe();
    EXPECT_EQ(render_lines(result), Lines{done_line("r", 3, "o.mp4", std::nullopt, 24)});
    EXPECT_EQ(read_file(dir.file("o.mp4")), "NEW");
}

// What a prober says on its error stream is drained and dropped as it comes,
// in the sound check and in the frame count alike; its report on standard
// output is kept up to a bound. A report beyond it cannot be read: the sound
// check could not tell (the render ends) and the count is unknown (published
// unchecked, as for any report that is not a number).
TEST_F(RenderStandIns, AProberFloodingEitherStreamCostsTheWorkerNoMemory) {
    // The flood is twice the limit, so a worker that held on to all of it would be sure to go
    // over. PEAK_LIMIT_KIB is in KiB, the unit of max_rss_kib: 128 x 1024 = 131072.
    constexpr long FLOOD_MIB = 256;
    constexpr long PEAK_LIMIT_KIB = 128 * 1024;
    const std::string flood = "head -c " + std::to_string(FLOOD_MIB << 20) + " /dev/zero";
    // The flood comes before the real answer, so the worker has to read through all of it to reach
    // the report.
    const std::string to_error = flood + " >&2; ";
    const std::string to_report = flood + "; ";
    const std::string published = done_line("r", 3, "o.mp4", 24, 24);
    struct Case {
        std::string name;
        std::string audio_body;
        std::string count_body;
        std::string last_line;
        bool encoded;  // with the source's sound
    };
    // The two streams are each flooded in both kinds of run. Flooding the error stream changes
    // nothing in the result. Flooding the report ends the render in the sound check, but in the
    // count it only makes the number unknown.
    const std::vector<Case> cases = {
        {"sound check, error stream", to_error + STEREO_REPORT, "echo 24", published, true},
        {"frame count, error stream", STEREO_REPORT, to_error + "echo 24", published, true},
        {"sound check, report", to_report + STEREO_REPORT, "echo 24",
         clip_error_line("r", 3, "c", "RENDER_FAILED",
                         "镜头 c 的声音检查失败：ffprobe 输出超过 16 MiB，未发布"),
         false},
        {"frame count, report", STEREO_REPORT, to_report + "echo 24",
         done_line("r", 3, "o.mp4", std::nullopt, 24), true},
    };
    for (const auto& c : cases) {
        set_prober(c.audio_body, c.count_body);
        std::remove(encoder_log.c_str());
        std::string manifest = dir.write(
            "manifest.json", manifest_text("r", {clip("c", "src.mov", frames(0, 24))},
                                           {{"output", "o.mp4"}, {"expected_frames", 24}}));
        std::string events = dir.file("events.txt");
        // O_TRUNC matters because all cases write to the same path: the events of the case before
        // must not be read as this one's.
        int events_fd = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Started here directly and not through run, because wait() gives back the worker's peak
        // memory and whether a signal ended it.
        BackgroundWorker worker(manifest, events_fd, dir.path(), encoder_bin, prober_bin);
        close(events_fd);
        Exit exit = worker.wait();

        EXPECT_FALSE(exit.signaled) << c.name;
        EXPECT_EQ(render_lines(split_lines(read_file(events))), Lines{c.last_line}) << c.name;
        Lines chains = recorded_chains();
        if (c.encoded) {
            ASSERT_GE(chains.size(), 2u) << c.name;
            EXPECT_EQ(chains[1], "[0:a]" + SOURCE_SOUND +
                                     "atrim=start=0,asetpts=PTS-STARTPTS,apad=whole_len=48000,"
                                     "atrim=end_sample=48000[a0]")
                << c.name;
        } else {
            EXPECT_EQ(chains, Lines{}) << c.name << ": the encoder ran";
        }
#if !defined(__SANITIZE_ADDRESS__)
        // Left out under AddressSanitizer, whose own bookkeeping adds to the process's memory and
        // would make the limit meaningless. The cast in the other branch keeps the constant from
        // being reported as unused.
        EXPECT_LT(exit.max_rss_kib, PEAK_LIMIT_KIB)
            << c.name << ": the worker's peak memory grew with the " << FLOOD_MIB
            << " MiB the prober wrote";
#else
        (void)PEAK_LIMIT_KIB;
#endif
    }
}

TEST_F(RenderStandIns, ProgressLinesAreRelayedOneEventEach) {
    // Lines that must give no event sit between the accepted ones.
    std::string report =
        "frame=120\n"
        "frame=  120 \n"
        "frame=+7\n"
        "frame=0\n"
        "frame=\nframe=+\nframe=-1\nframe=12.5\nframe=N/A\nframe=18446744073709551616\n"
        " frame=5\nFrame=5\nfps=25\nprogress=continue\n"
        "frame=9\r\n"
        "frame=9\n"
        "frame=" +
        std::string(9000, ' ') + "11\n" +              // spans several reads
        "frame=" + std::string(70000, ' ') + "13\n" +  // over-long: dropped
        "frame=18446744073709551615\n"
        "frame=14";  // no final line feed
    // Printed from a file with cat, so that the odd bytes and long runs of spaces need no shell
    // quoting.
    dir.write("report.txt", report);
    set_encoder("cat '" + dir.file("report.txt") + "' >&2\nprintf 'NEW' > \"$last\"");
    set_prober(STEREO_REPORT, "echo 8");
    RunResult result =
        run(manifest_text("r", {clip("c", "src.mov", frames(0, 8))}, {{"output", "o.mp4"}}));

    ASSERT_EQ(result.code, 0) << result.describe();
    // What the accepted lines give, in order. Spaces around the number, a leading '+' and a
    // carriage return are allowed, and so is a missing final line feed. Empty, signed negative,
    // fractional and non-numeric values are dropped, as is 18446744073709551616, one above the
    // 64-bit maximum that is accepted. "frame=" must start the line in lower case. Repeated and
    // falling values are relayed as they come.
    const std::vector<std::uint64_t> frames_done = {120, 120, 7, 0, 9, 9, 11, 18446744073709551615u,
                                                    14};
    Lines expected;
    std::uint64_t seq = 3;
    // Nine progress lines take numbers 3 to 11, which leaves 12 for the final line. The manifest
    // sets no expected_frames, so the lines carry no total.
    for (auto n : frames_done) expected.push_back(progress_line("r", seq++, n, std::nullopt));
    expected.push_back(done_line("r", seq, "o.mp4", 8, std::nullopt));
    EXPECT_EQ(render_lines(result), expected) << result.describe();
}

TEST_F(RenderStandIns, ALineThatIsNotUtf8EndsTheRelayButNotTheEncoder) {
    std::string rest;
    // About 800 kB, far more than a pipe holds by default on Linux. If the worker stopped reading
    // after the bad line, the encoder would block on its write and never finish.
    for (int i = 0; i < 100000; ++i) rest += "frame=3\n";
    // The byte 0xff cannot occur in UTF-8. A good line stands on either side of it, to show where
    // the relay stops.
    dir.write("report.txt", "frame=1\nbad \xff line\nframe=2\n" + rest);
    // A worker that closed its end of the pipe would make the cat fail.
    set_encoder("cat '" + dir.file("report.txt") + "' >&2 || exit 9\nprintf 'NEW' > \"$last\"");
    set_prober(STEREO_REPORT, "echo 8");
    RunResult result = run(manifest_text("r", {clip("c", "src.mov", frames(0, 8))},
                                         {{"output", "o.mp4"}, {"expected_frames", 8}}));

    ASSERT_EQ(result.code, 0) << result.describe();
    // frame=1 is relayed; frame=2 and everything after the bad line is not. The render itself
    // still succeeds and is published.
    EXPECT_EQ(render_lines(result),
              (Lines{progress_line("r", 3, 1, 8), done_line("r", 4, "o.mp4", 8, 8)}));
}

TEST_F(RenderStandIns, EncoderFailuresRemoveTheTemporaryFile) {
    struct Case {
        std::string name;
        std::string encoder_body;
        std::string message;
    };
    // Covers a partial file and no file, and exits by code and by signal. Either signal gives
    // "None" in place of a code.
    const std::vector<Case> cases = {
        {"exit 1 after a partial file", "printf 'PART' > \"$last\"\necho 'frame=3' >&2\nexit 1",
         "ffmpeg 退出码 Some(1)"},
        {"exit 255", "printf 'PART' > \"$last\"\nexit 255", "ffmpeg 退出码 Some(255)"},
        {"exit 1 without a file", "exit 1", "ffmpeg 退出码 Some(1)"},
        {"killed", "printf 'PART' > \"$last\"\nkill -KILL $$", "ffmpeg 退出码 None"},
        {"terminated", "printf 'PART' > \"$last\"\nkill -TERM $$", "ffmpeg 退出码 None"},
    };
    for (const auto& c : cases) {
        set_encoder(c.encoder_body);
        // The scripts append to this log, so without the removal the calls of earlier cases would
        // be counted too.
        std::remove(calls_log.c_str());
        RunResult result = run(manifest_text("r", {clip("c", "src.mov", frames(0, 8))},
                                             {{"output", "out/o.mp4"}, {"expected_frames", 8}}));
        EXPECT_EQ(result.code, 3) << c.name << "\n" << result.describe();
        Lines lines = render_lines(result);
        // Asserted because back() on an empty list is undefined.
        ASSERT_FALSE(lines.empty()) << c.name;
        // Numbers start at 3, so the last of n lines has number n + 2. The first case relays
        // frame=3 before it fails, which makes its error number 4; an error that comes alone is
        // number 3.
        EXPECT_EQ(lines.back(), error_line("r", lines.size() + 2, "RENDER_FAILED", c.message))
            << c.name;
        EXPECT_EQ(list_dir(dir.file("out")), Lines{}) << c.name;
        EXPECT_EQ(calls(), (Lines{"prober", "encoder"})) << c.name;  // no frame count
    }
}

TEST_F(RenderStandIns, AnEncoderThatCannotStart) {
    // Mode 0644 has no execute bit, so the start fails on permission although the content is a
    // valid script.
    dir.write("not-executable", "#!/bin/sh\nexit 0\n", 0644);
    // A missing file and an empty name give "not found"; a file without the execute bit and a
    // directory give "permission denied". The sound check passes in each case, so the failure is
    // the encoder's start, which has its own code, FFMPEG_SPAWN.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("no-such-encoder"), "No such file or directory (os error 2)"},
        {"", "No such file or directory (os error 2)"},
        {dir.file("not-executable"), "Permission denied (os error 13)"},
        {dir.path(), "Permission denied (os error 13)"},
    };
    for (const auto& [path, message] : cases) {
        encoder_bin = path;
        RunResult result = run(
            manifest_text("r", {clip("c", "src.mov", frames(0, 8))}, {{"output", "out/o.mp4"}}));
        EXPECT_EQ(result.code, 3) << result.describe();
        EXPECT_EQ(render_lines(result), Lines{error_line("r", 3, "FFMPEG_SPAWN", message)}) << path;
        // The directory is made before the start is tried; nothing is in it.
        EXPECT_EQ(list_dir(dir.file("out")), Lines{}) << path;
    }
}

TEST_F(RenderStandIns, FrameCheckDecidesPublication) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> expected;
        std::string count_body;
        std::string last_line;  // with seq 3
        bool published;
    };
    // The file is held back only when a count was read and differs from the expected one. A count
    // that cannot be read as one number is published as unknown, and a readable count holds even
    // if the prober then fails.
    const std::vector<Case> cases = {
        {"equal", 120, "echo 120", done_line("r", 3, "out/o.mp4", 120, 120), true},
        {"one short", 120, "echo 119",
         R"({"attempt":1,"code":"QC_FRAME_MISMATCH","frames":119,"message":"质检帧数 119 与期望 120 不符，未发布","render_id":"r","seq":3,"type":"error"})",
         false},
        {"mismatch despite a failing exit", 120, "echo 121; exit 1",
         R"({"attempt":1,"code":"QC_FRAME_MISMATCH","frames":121,"message":"质检帧数 121 与期望 120 不符，未发布","render_id":"r","seq":3,"type":"error"})",
         false},
        {"nothing expected", std::nullopt, "echo 50",
         done_line("r", 3, "out/o.mp4", 50, std::nullopt), true},
        {"zero", 0, "echo 0", done_line("r", 3, "out/o.mp4", 0, 0), true},
        {"not a number", 120, "echo N/A", done_line("r", 3, "out/o.mp4", std::nullopt, 120), true},
        {"white space around", 120, "printf ' 120\\n\\n'", done_line("r", 3, "out/o.mp4", 120, 120),
         true},
        {"two numbers", 120, "printf '12\\n13\\n'",
         done_line("r", 3, "out/o.mp4", std::nullopt, 120), true},
        // A prober that printed nothing read no video frame: zero frames.
        {"count on the error stream", 120, "echo 119 >&2",
         R"({"attempt":1,"code":"QC_FRAME_MISMATCH","frames":0,"message":"质检帧数 0 与期望 120 不符，未发布","render_id":"r","seq":3,"type":"error"})",
         false},
        {"prober killed", 120, "kill -KILL $$",
         R"({"attempt":1,"code":"QC_FRAME_MISMATCH","frames":0,"message":"质检帧数 0 与期望 120 不符，未发布","render_id":"r","seq":3,"type":"error"})",
         false},
    };
    for (const auto& c : cases) {
        // Puts the old file back for each case, since a case that publishes replaces it with NEW.
        dir.write("out/o.mp4", "OLD");
        set_prober(STEREO_REPORT, c.count_body);
        std::vector<json::Member> members = {{"output", "out/o.mp4"}};
        // Tests whether a value is present, not whether it is non-zero: the "zero" case does send
        // expected_frames as 0, while "nothing expected" leaves the key out.
        if (c.expected) members.push_back({"expected_frames", *c.expected});
        RunResult result =
            run(manifest_text("r", {clip("c", "src.mov", frames(0, 8))}, std::move(members)));
        EXPECT_EQ(result.code, c.published ? 0 : 3) << c.name << "\n" << result.describe();
        EXPECT_EQ(render_lines(result), Lines{c.last_line}) << c.name;
        // A refused render must leave the earlier output untouched, and the listing below shows
        // that the temporary file is gone in both outcomes.
        EXPECT_EQ(read_file(dir.file("out/o.mp4")), c.published ? "NEW" : "OLD") << c.name;
        EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"}) << c.name;
    }
}

TEST_F(RenderStandIns, ARenameThatFailsKeepsTheTemporaryFile) {
    // A file cannot be renamed over a directory, so the encoder and the count succeed and only the
    // last step fails.
    dir.write("out.mp4/inside", "a directory at the output path");
    RunResult result =
        run(manifest_text("r", {clip("c", "src.mov", frames(0, 8))}, {{"output", "out.mp4"}}));
    EXPECT_EQ(result.code, 3) << result.describe();
    EXPECT_EQ(render_lines(result),
              Lines{error_line("r", 3, "PUBLISH_FAILED", "Is a directory (os error 21)")});
    // Unlike after an encoder failure, the finished render is kept, beside the output and under a
    // name made of the output path, ".tmp-", the render id "r" and ".mp4".
    EXPECT_EQ(read_file(dir.file("out.mp4.tmp-r.mp4")), "NEW");
    EXPECT_EQ(list_dir(dir.file("out.mp4")), Lines{"inside"});
}

TEST_F(RenderStandIns, FormalRenderRefusesTheFirstPlaceholderBeforeAnyChild) {
    // No "preview" member is given, which makes this a formal render. Of the two placeholders, c2
    // and c4, only the first is reported.
    RunResult result = run(manifest_text("r",
                                         {clip("c1", "src.mov", frames(0, 8)), placeholder("c2", 8),
                                          clip("c3", "src.mov", frames(0, 8)), placeholder("c4", 8),
                                          clip("c5", "src.mov", frames(0, 8))},
                                         {{"output", "newdir/o.mp4"}}));
    EXPECT_EQ(result.code, 3) << result.describe();
    EXPECT_EQ(
        render_lines(result),
        Lines{
            R"({"attempt":1,"clip_id":"c2","code":"MISSING_SOURCE","message":"镜头 c2 无源文件，正式渲染拒绝占位","render_id":"r","seq":3,"type":"error"})"});
    // Neither tool was run, not even to check the sound of c1, which comes before the placeholder.
    // The output directory was not made either, so the refusal precedes any change on disk.
    EXPECT_FALSE(file_exists(calls_log));
    EXPECT_FALSE(file_exists(dir.file("newdir")));
}

TEST_F(RenderStandIns, PreviewPlaceholdersNeedNoProbe) {
    RunResult result =
        run(manifest_text("r", {placeholder("gap", 24)}, {{"output", "o.mp4"}, {"preview", true}}));
    ASSERT_EQ(result.code, 0) << result.describe();
    // A placeholder has no file whose sound could be checked, so the encoder comes first and the
    // one prober run is the frame count.
    EXPECT_EQ(calls(), (Lines{"encoder", "prober"}));
    Lines args = recorded_args(encoder_log);
    // The range below reaches begin() + 9, which is valid only with at least nine arguments.
    ASSERT_GE(args.size(), 9u);
    // The test passes no profile, and the generated black input comes out at 1280x720 and 24
    // frames a second. Its "-f lavfi" must stand before its "-i", as input options apply to the
    // input that follows.
    EXPECT_EQ((Lines{args.begin() + 5, args.begin() + 9}),
              (Lines{"-f", "lavfi", "-i", "color=c=black:s=1280x720:r=24/1"}));
}

}  // namespace
}  // namespace teska::render
