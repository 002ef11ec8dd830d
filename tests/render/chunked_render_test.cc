// The chunked render against stand-in tools: each chunk's encoder command,
// the lists and the join, progress summed over chunks, and what every way
// of failing leaves on disk (nothing but an earlier output).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/system_limits.h"
#include "render/render_test_support.h"
#include "support/args_match.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;
using teska::testing::recorded_args;

// A stand-in prober's report of a source with one stereo audio stream.
const std::string STEREO_REPORT =
    R"(echo '{"streams":[{"codec_type":"audio","channels":2}],"format":{}}')";

constexpr auto PATIENCE = std::chrono::seconds(60);
const std::string VIDEO_TAIL_640 =
    ",setpts=PTS-STARTPTS,scale=iw*sar:ih,setsar=1,scale=640:360:force_original_aspect_ratio="
    "decrease:in_color_matrix=bt709:out_color_matrix=bt709,pad=640:360:(ow-iw)/2:(oh-ih)/2,"
    "format=yuv420p,setsar=1";
const std::string SOURCE_SOUND =
    "aresample=48000:first_pts=0:rematrix_maxval=1,aformat=channel_layouts=stereo,";
// The chunk's pictures joined.
const std::string CHUNK1_PICTURES =
    "[v0][v1]concat=n=2:v=1:a=0,setpts=N*1/25/TB,setparams=color_primaries=bt709:"
    "color_trc=bt709:colorspace=bt709[vout]";

// Five clips in chunks of two: 5, 4 and 1 frames at 25 fps.
std::string five_clips(std::vector<json::Member> more = {}) {
    std::vector<json::Member> members = {
        {"profile", profile(640, 360, 25, 1)}, {"expected_frames", 10}, {"output", "out/o.mp4"}};
    for (auto& member : more) members.push_back(std::move(member));
    return manifest_text("r",
                         {clip("c0", "src.mov", frames(0, 2)), clip("c1", "mute.mov", frames(2, 5)),
                          clip("c2", "src.mov", frames(10, 12)),
                          clip("c3", "src.mov", frames(0, 2)), clip("c4", "src.mov", frames(0, 1))},
                         std::move(members));
}

class ChunkedStandIns : public ::testing::Test {
  protected:
    TempDir dir;
    std::string calls_log = dir.file("calls.log");
    std::string count_log = dir.file("count.log");
    std::string encoder_bin;
    std::string prober_bin;

    void SetUp() override {
        dir.write("src.mov", "source");
        dir.write("mute.mov", "source without audio");
        // `chunk` runs for a chunk's encoder with $video and $audio set and
        // $n its frames; `join` for the join with $last its output and
        // $alist its sound; `sound` for the soundtrack's encoder, its
        // output $last.
        set_encoder(
            "printf '%s' \"$n\" > \"$video\"; printf 'pcm%s' \"$n\" > \"$audio\"; "
            "printf 'frame=1\\nframe=%s\\n' \"$n\" >&2",
            "cp \"$vlist\" video.list; cp \"$alist\" sound.joined; printf 10 > \"$last\"; "
            "printf 'frame=10\\nprogress=end\\n' >&2");
        set_prober("cat \"$last\"");
    }

    // `part` runs for the run of a chunk's sound with $last its part and $n
    // the chunk's frames; by default it writes "pcm" and $n.
    void set_encoder(const std::string& chunk, const std::string& join,
                     const std::string& sound = "cat > \"$last\"; printf 'progress=end\\n' >&2",
                     const std::string& part = "printf 'pcm%s' \"$n\" > \"$last\"") {
        encoder_bin = dir.write_script(
            "encoder",
            "prev=; video=; vlist=; alist=\n"
            "for a; do\n"
            "  [ \"$prev\" = -y ] && video=$a\n"
            "  [ \"$prev\" = -i ] && [ -z \"$vlist\" ] && vlist=$a && continue\n"
            "  [ \"$prev\" = -i ] && alist=$a\n"
            "  prev=$a; last=$a\n"
            "done\n"
            "case \" $* \" in\n"
            "*' pipe:0 '*) echo $$ > '" +
                dir.file("sound.pid") + "'; echo sound >> '" + calls_log + "'\n" +
                teska::testing::record_args_script(dir.file("sound.log"), sound) +
                ";;\n"
                "*' concat '*) echo join >> '" +
                calls_log + "'\n" + teska::testing::record_args_script(dir.file("join.log"), join) +
                ";;\n"
                "*'.f32 '*) last=$video\n"
                "   case $last in *part0.f32) n=5;; *part1.f32) n=4;; *) n=1;; esac\n"
                "   printf '%s\\n' \"$@\" > '" +
                dir.file("part-args") + ".'\"${last##*/part}\"\n" + part +
                " && echo \"part $n\" >> '" + calls_log +
                "';;\n"
                // A chunk's encoder writes no sound: what a case writes there goes nowhere.
                "*) audio=/dev/null; echo \"chunk $video\" >> '" +
                calls_log +
                "'\n"
                "   case $video in *part0.mp4) n=5;; *part1.mp4) n=4;; *) n=1;; esac\n"
                "   printf '%s\\n' \"$@\" > \"$video.args\"; mv \"$video.args\" " +
                dir.file("args") + ".\"${video##*/part}\"\n" + chunk + ";;\nesac\n");
    }

    // Audio probes find sound in src.mov, answering after mute.mov (results
    // are used in clip order all the same); a frame count prints the file.
    void set_prober(const std::string& count) {
        prober_bin = dir.write_script(
            "prober",
            "for a; do last=$a; done\ncase \" $* \" in *' -count_frames '*) echo \"$*\" "
            ">> '" +
                count_log + "'; " + count + ";; *) case $last in src.mov) sleep 0.2; " +
                STEREO_REPORT + ";; esac;; esac");
    }

    RunResult run(const std::string& manifest, const std::string& jobs) {
        WorkerRun run;
        run.input = manifest;
        run.cwd = dir.path();
        run.env = tool_environment(encoder_bin, prober_bin);
        run.env.push_back({"TESKA_CHUNK_CLIPS", "2"});
        run.env.push_back({"TESKA_CHUNK_JOBS", jobs});
        return teska::testing::run_worker(run);
    }

    // Starts the worker on the five clips in chunks of two, two at a time, with
    // standard output in `events`; returns once `ready` holds.
    template <typename Condition>
    Exit cancel_when(const std::string& events, Condition ready) {
        std::string manifest = dir.write("m.json", five_clips());
        int events_fd = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        BackgroundWorker worker(manifest, events_fd, dir.path(), encoder_bin, prober_bin,
                                {{"TESKA_CHUNK_CLIPS", "2"}, {"TESKA_CHUNK_JOBS", "2"}});
        close(events_fd);
        EXPECT_TRUE(wait_until(ready, PATIENCE));
        kill(worker.pid(), SIGTERM);
        return worker.wait();
    }

    Lines chunk_args(int k) const {
        return recorded_args(dir.file("args." + std::to_string(k) + ".mp4"));
    }
};

TEST_F(ChunkedStandIns, ChunksEncodeTheirOwnClipsAndJoinInOrder) {
    RunResult result = run(five_clips(), "1");

    ASSERT_EQ(result.code, 0) << result.describe();
    // Frames as the chunks report them; then, with every frame encoded, the
    // tail's events at the total (the last counts, the soundtrack's report,
    // the join's), as many as came; then the terminal event.
    Lines lines = render_lines(result);
    Lines expected = {progress_line("r", 3, 1, 10), progress_line("r", 4, 5, 10),
                      progress_line("r", 5, 6, 10), progress_line("r", 6, 9, 10),
                      progress_line("r", 7, 10, 10)};
    ASSERT_GE(lines.size(), expected.size() + 3) << result.describe();
    while (expected.size() + 1 < lines.size()) {
        expected.push_back(progress_line("r", expected.size() + 3, 10, 10));
    }
    expected.push_back(done_line("r", lines.size() + 2, "out/o.mp4", 10, 10));
    EXPECT_EQ(lines, expected) << result.describe();

    // Chunk 1 holds clips 2 and 3, read from its own inputs 0 and 1 with the
    // single run's picture chains. Its encoder takes no sound: not one sound
    // chain, nothing left to discard.
    EXPECT_ARGS_EQ(
        chunk_args(1),
        (Lines{"-v", "error", "-progress", "pipe:2", "-nostats", "-threads", "1", "-i", "src.mov",
               "-threads", "1", "-i", "src.mov", "-filter_complex",
               "[0:v]fps=25/1:start_time=0,trim=start_frame=10:end_frame=12" + VIDEO_TAIL_640 +
                   "[v0];[1:v]fps=25/1:start_time=0,trim=start_frame=0:end_frame=2" +
                   VIDEO_TAIL_640 + "[v1];" + CHUNK1_PICTURES,
               "-map", "[vout]", "-fps_mode", "vfr", "-c:v", "libx264", "-preset", "veryfast",
               "-crf", "18", "-y", "/dev/fd/3/part1.mp4",
               // The stand-in prober names no format: each clip's sound is
               // read, one packet of it and not decoded, so that the file's
               // start is reckoned as a run reading both would reckon it.
               "-map", "0:a:0", "-map", "1:a:0", "-c", "copy", "-frames:a", "1", "-f", "null",
               "-"}));
    // Its sound is made apart, by the same inputs and the single run's sound
    // chains, and lasts its 4 frames (7680 samples at 25 fps).
    EXPECT_ARGS_EQ(
        recorded_args(dir.file("part-args.1.f32")),
        (Lines{"-v", "error", "-nostats", "-threads", "1", "-i", "src.mov", "-threads", "1", "-i",
               "src.mov", "-filter_complex",
               "[0:a]" + SOURCE_SOUND +
                   "atrim=start=0.4,asetpts=PTS-STARTPTS,apad=whole_len=3840,atrim=end_"
                   "sample=3840[a0];[1:a]" +
                   SOURCE_SOUND +
                   "atrim=start=0,asetpts=PTS-STARTPTS,apad=whole_len=3840,atrim=end_"
                   "sample=3840[a1];[a0][a1]concat=n=2:v=0:a=1,apad=whole_len=7680[aout]",
               "-map", "[aout]", "-c:a", "pcm_f32le", "-f", "f32le", "-y", "/dev/fd/3/part1.f32",
               // And the same of the pictures for the run of the sound.
               "-map", "0:v:0", "-map", "1:v:0", "-c", "copy", "-frames:v", "1", "-f", "null",
               "-"}));
    // A source without sound gets the single run's silence.
    Lines sound0 = recorded_args(dir.file("part-args.0.f32"));
    auto graph0 = std::find(sound0.begin(), sound0.end(), "-filter_complex");
    ASSERT_TRUE(graph0 != sound0.end() && graph0 + 1 != sound0.end());
    EXPECT_NE(graph0[1].find(
                  ";anullsrc=channel_layout=stereo:sample_rate=48000,atrim=end_sample=5760[a1];"),
              std::string::npos)
        << graph0[1];

    // The soundtrack: every chunk's sound, in order, encoded once as the
    // single run encodes it; the join copies it with the pictures.
    auto joined = [](const Lines& args) {
        std::string text;
        for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
        return text;
    };
    EXPECT_EQ(joined(recorded_args(dir.file("sound.log"))),
              "-v error -progress pipe:2 -nostats -f f32le -ar 48000 -ch_layout stereo -i pipe:0 "
              "-map 0:a -c:a aac -ar 48000 -f mp4 -y /dev/fd/3/soundtrack.m4a");
    EXPECT_EQ(joined(recorded_args(dir.file("join.log"))),
              "-v error -progress pipe:2 -nostats -f concat -safe 0 -auto_convert 0 -i "
              "/dev/fd/3/video.ffconcat -i /dev/fd/3/soundtrack.m4a -map 0:v -map 1:a -c copy "
              "-movflags +faststart -f mp4 -y /dev/fd/4");
    EXPECT_EQ(read_file(dir.file("video.list")),
              "ffconcat version 1.0\n"
              "file part0.mp4\nduration 0.200000\n"
              "file part1.mp4\nduration 0.160000\n"
              "file part2.mp4\nduration 0.040000\n");
    EXPECT_EQ(read_file(dir.file("sound.joined")), "pcm5pcm4pcm1");

    // Each part is counted and listed by one read, the deblocking skipped;
    // these stand-ins print the count alone, no listing, so the joined file
    // is decoded again. One chunk encodes at a time: the counts of the first
    // two run beside the next encoder on one thread, the last one's with
    // every core.
    const std::string listing =
        "-skip_loop_filter all -count_frames -select_streams v:0 -show_data_hash md5 "
        "-show_entries packet=size,flags,data_hash:stream=codec_name,nb_read_frames,"
        "extradata_hash -of csv=p=1 ";
    const std::string beside = "-v error " + listing;
    const std::string alone = "-v error -threads 0 " + listing;
    const std::string count =
        "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 ";
    EXPECT_EQ(split_lines(read_file(count_log)),
              (Lines{beside + "/dev/fd/3/part0.mp4", beside + "/dev/fd/3/part1.mp4",
                     alone + "/dev/fd/3/part2.mp4", "-v error -threads 0 " + count + "/dev/fd/3"}));
    EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"});
    EXPECT_EQ(read_file(dir.file("out/o.mp4")), "10");
}

// A chunk's count does not hold the next chunk's encoder back: with one
// encoder at a time, part 1 is encoding while part 0 is counted.
TEST_F(ChunkedStandIns, TheNextChunkEncodesWhileTheLastIsCounted) {
    const std::string overlap = dir.file("overlap.log");
    // The count of part 0 waits for part 1's encoder (10 s at most) and notes
    // whether it came.
    set_prober("case $last in *part0.mp4) i=0; until grep -q part1 '" + calls_log +
               "' || [ $i -ge 200 ]; do sleep 0.05; i=$((i+1)); done; grep -q part1 '" + calls_log +
               "' && echo came > '" + overlap + "';; esac; cat \"$last\"");
    RunResult result = run(five_clips(), "1");

    ASSERT_EQ(result.code, 0) << result.describe();
    EXPECT_TRUE(file_exists(overlap)) << read_file(calls_log);
}

// The soundtrack's encoder starts with the chunks, and every chunk's sound
// is made apart and handed to it in timeline order while the chunks'
// encoders still run: here none of them ends before the last part is made.
TEST_F(ChunkedStandIns, TheSoundtrackIsMadeWhileTheChunksEncode) {
    set_encoder("printf '%s' \"$n\" > \"$video\"; until grep -q 'part 1' '" + calls_log +
                    "'; do sleep 0.01; done; echo \"end $n\" >> '" + calls_log + "'",
                "cp \"$alist\" sound.joined; printf 10 > \"$last\"");
    RunResult result = run(five_clips(), "3");

    ASSERT_EQ(result.code, 0) << result.describe();
    EXPECT_EQ(read_file(dir.file("sound.joined")), "pcm5pcm4pcm1");
    Lines calls = split_lines(read_file(calls_log));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "sound") << read_file(calls_log);
    Lines parts;
    for (const std::string& call : calls) {
        if (call.starts_with("part ")) parts.push_back(call);
    }
    EXPECT_EQ(parts, (Lines{"part 5", "part 4", "part 1"})) << read_file(calls_log);
    // Every part was read and removed once it had been handed over.
    EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"});
}

TEST_F(ChunkedStandIns, SubtitlesAreTimedOnTheTimelinesClock) {
    RunResult result = run(five_clips({{"subtitles", "s.srt"}}), "1");

    ASSERT_EQ(result.code, 0) << result.describe();
    // Chunk 1 starts at frame 5, 200000 us into the timeline.
    Lines args = chunk_args(1);
    ASSERT_GT(args.size(), 16U);
    EXPECT_TRUE(args[14].ends_with(
        CHUNK1_PICTURES + ";[vout]setpts=PTS+200000,subtitles='s.srt',setpts=PTS-STARTPTS[vsub]"))
        << args[14];
    EXPECT_EQ(args[15], "-map");
    EXPECT_EQ(args[16], "[vsub]");
}

TEST_F(ChunkedStandIns, EveryFailureLeavesNoPartBehind) {
    struct Case {
        std::string name;
        std::string chunk;  // the chunk encoder's shell text
        std::string join;
        std::string count;
        std::string code;
        std::string message;
        std::optional<std::uint64_t> frames;          // of a QC_FRAME_MISMATCH
        bool joined;                                  // the join ran before the failure
        std::string sound = "cat > \"$last\"";        // the soundtrack's encoder
        std::string part = "printf pcm > \"$last\"";  // the run of a chunk's sound
    };
    const std::string good_chunk =
        "printf '%s' \"$n\" > \"$video\"; printf pcm > \"$audio\"; printf 'frame=%s\\n' \"$n\" >&2";
    const std::string good_join = "printf 10 > \"$last\"";
    const std::string mismatch = "QC_FRAME_MISMATCH";
    const Case cases[] = {
        {"a chunk encoder fails while the other still runs",
         // Chunk 0 would run for a minute; chunk 1 fails at once.
         "case $n in 5) echo $$ > " + dir.file("slow.pid") +
             "; printf x > \"$video\"; sleep 60; touch " + dir.file("finished") +
             ";; *) printf half > \"$video\"; exit 1;; esac",
         good_join, "cat \"$last\"", "RENDER_FAILED", "ffmpeg 退出码 Some(1)", std::nullopt, false},
        {"a chunk is short", good_chunk, good_join,
         "case $last in *part1.mp4) echo 3;; *) cat \"$last\";; esac", mismatch,
         "质检帧数 9 与期望 10 不符，未发布", 9, false},
        {"a chunk's frames cannot be read", good_chunk, good_join,
         "case $last in *part2.mp4) echo N/A;; *) cat \"$last\";; esac", mismatch,
         "质检帧数 9 与期望 10 不符，未发布", 9, false},
        {"the join fails", good_chunk, "printf half > \"$last\"; exit 1", "cat \"$last\"",
         "RENDER_FAILED", "ffmpeg 退出码 Some(1)", std::nullopt, true},
        {"the joined file is short", good_chunk, "printf 8 > \"$last\"", "cat \"$last\"", mismatch,
         "质检帧数 8 与期望 10 不符，未发布", 8, true},
        // The chunks would run for a minute: the soundtrack's failure stops them.
        {"the soundtrack's encoder fails",
         "echo $$ > " + dir.file("slow.pid") + "; printf x > \"$video\"; sleep 60; touch " +
             dir.file("finished"),
         good_join, "cat \"$last\"", "RENDER_FAILED", "ffmpeg 退出码 Some(1)", std::nullopt, false,
         "exit 1"},
        {"the run of a chunk's sound fails", good_chunk, good_join, "cat \"$last\"",
         "RENDER_FAILED", "ffmpeg 退出码 Some(3)", std::nullopt, false, "cat > \"$last\"",
         "case $last in *part1.f32) exit 3;; *) printf pcm > \"$last\";; esac"},
        // Whether the sound is in its pipe or not yet when it goes, the worker
        // tells that it did not read it.
        {"the soundtrack's encoder ends well without reading its input", good_chunk, good_join,
         "cat \"$last\"", "RENDER_FAILED", "ffmpeg 退出码 Some(0)", std::nullopt, false, "exit 0"},
        // It ends at once, reading nothing; the first part is made only once
        // it has been collected, so its end always comes before the sound's.
        {"the soundtrack's encoder ends before the sound does", good_chunk, good_join,
         "cat \"$last\"", "RENDER_FAILED", "ffmpeg 退出码 Some(0)", std::nullopt, false, "exit 0",
         "until [ -s '" + dir.file("sound.pid") +
             "' ]; do sleep 0.01; done; while kill -0 $(cat '" + dir.file("sound.pid") +
             "') 2>/dev/null; do sleep 0.01; done; printf pcm > \"$last\""},
    };
    for (const Case& c : cases) {
        dir.write("out/o.mp4", "OLD");
        std::remove(calls_log.c_str());
        std::remove(dir.file("slow.pid").c_str());
        std::remove(dir.file("sound.pid").c_str());
        set_encoder(c.chunk, c.join, c.sound, c.part);
        set_prober(c.count);
        RunResult result = run(five_clips(), "2");

        EXPECT_EQ(result.code, 3) << c.name << result.describe();
        Lines lines = render_lines(result);
        // Chunks run side by side, so the progress before the error varies.
        std::string seq = std::to_string(lines.size() + 2);
        std::string frames = c.frames ? ",\"frames\":" + std::to_string(*c.frames) : "";
        EXPECT_EQ(lines.back(), R"({"attempt":1,"code":")" + c.code + "\"" + frames +
                                    R"(,"message":")" + c.message + R"(","render_id":"r","seq":)" +
                                    seq + R"(,"type":"error"})")
            << c.name << result.describe();
        EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"}) << c.name;
        EXPECT_EQ(read_file(dir.file("out/o.mp4")), "OLD") << c.name;
        bool joined = read_file(calls_log).find("join") != std::string::npos;
        EXPECT_EQ(joined, c.joined) << c.name;
        // The other chunk's encoder was stopped, not waited out.
        if (pid_t slow = read_pid(dir.file("slow.pid")); slow > 0) {
            EXPECT_TRUE(process_gone(slow)) << c.name;
            EXPECT_FALSE(file_exists(dir.file("finished"))) << c.name;
        }
    }
}

// The join's diagnostics cost no more memory than the log keeps of them,
// whatever it prints and whether or not they are kept.
TEST_F(ChunkedStandIns, AJoinThatFloodsItsErrorStreamCostsNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine (256 MiB by default), so "
                    "the peak measures its quarantine, not the worker";
#endif
    constexpr long FLOOD_LINES = 12000000;  // 21 bytes each: 240 MiB
    constexpr long PEAK_LIMIT_KIB = 96 * 1024;
    constexpr long LOG_BYTES = 1024 * 1024;
    set_encoder("printf '%s' \"$n\" > \"$video\"; printf pcm > \"$audio\"",
                "yes 'join diagnostic line' | head -n " + std::to_string(FLOOD_LINES) +
                    " >&2; echo 'the last words' >&2; printf 10 > \"$last\"");
    set_prober("cat \"$last\"");
    std::string manifest = dir.write("m.json", five_clips());
    const std::string log = dir.file("encoder.log");
    for (bool logged : {false, true}) {
        SCOPED_TRACE(logged ? "with TESKA_ENCODER_LOG" : "without TESKA_ENCODER_LOG");
        std::remove(log.c_str());
        std::string events = dir.file("events.txt");
        int events_fd = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        teska::testing::EnvChanges env = {{"TESKA_CHUNK_CLIPS", "2"}};
        if (logged) env.push_back({"TESKA_ENCODER_LOG", log});
        BackgroundWorker worker(manifest, events_fd, dir.path(), encoder_bin, prober_bin, env);
        close(events_fd);
        Exit exit = worker.wait();

        EXPECT_FALSE(exit.signaled);
        EXPECT_EQ(exit.code, 0);
        Lines lines = render_lines(split_lines(read_file(events)));
        EXPECT_EQ(lines.back(), done_line("r", lines.size() + 2, "out/o.mp4", 10, 10));
        EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"});
        EXPECT_LT(exit.max_rss_kib, PEAK_LIMIT_KIB)
            << "the worker's peak memory grew with the 240 MiB the join wrote to its error stream";
        if (!logged) {
            EXPECT_FALSE(file_exists(log));
            continue;
        }
        // The last MiB of whole lines, ending with the join's last line.
        std::string kept = read_file(log);
        EXPECT_LE(static_cast<long>(kept.size()), LOG_BYTES);
        EXPECT_GT(static_cast<long>(kept.size()), LOG_BYTES - 64);
        EXPECT_TRUE(kept.ends_with("join diagnostic line\nthe last words\n"))
            << kept.substr(kept.size() > 200 ? kept.size() - 200 : 0);
    }
}

// A clip whose sound check was killed is not made silent: the render ends
// naming it, before any chunk is encoded, and the other checks' answers do
// not matter.
TEST_F(ChunkedStandIns, AKilledSoundCheckEndsTheRenderNamingItsClip) {
    dir.write("out/o.mp4", "OLD");
    dir.write("bad.mov", "source");
    prober_bin = dir.write_script("prober",
                                  "for a; do last=$a; done\ncase $last in bad.mov) kill -KILL $$;; "
                                  "src.mov) echo audio;; esac");
    std::string manifest =
        manifest_text("r",
                      {clip("c0", "src.mov", frames(0, 2)), clip("c1", "mute.mov", frames(2, 5)),
                       clip("c2", "src.mov", frames(10, 12)), clip("c3", "bad.mov", frames(0, 2)),
                       clip("c4", "bad.mov", frames(0, 1))},
                      {{"profile", profile(640, 360, 25, 1)}, {"output", "out/o.mp4"}});
    RunResult result = run(manifest, "2");

    EXPECT_EQ(result.code, 3) << result.describe();
    EXPECT_EQ(
        render_lines(result),
        Lines{clip_error_line("r", 3, "c3", "RENDER_FAILED",
                              "镜头 c3 的声音检查失败：ffprobe 退出码 None（信号 9），未发布")});
    EXPECT_FALSE(file_exists(calls_log)) << read_file(calls_log);
    EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"});
    EXPECT_EQ(read_file(dir.file("out/o.mp4")), "OLD");
}

TEST_F(ChunkedStandIns, CancellationStopsEveryChildAndRemovesTheParts) {
    enum class Held { Encoders, Probes };  // the children the signal finds running
    struct Case {
        std::string name;
        Held held;
        std::size_t children;  // running when the signal comes
    };
    // One probe for each of the two sources, one per core at a time, so a
    // one-core machine has only one going at once.
    const std::size_t probes_at_once = std::min<std::size_t>(2, platform::usable_cores());
    for (const Case& c : {Case{"while two chunks encode", Held::Encoders, 2},
                          Case{"while the probes run", Held::Probes, probes_at_once}}) {
        std::string pids_file = dir.file("pids");
        std::remove(pids_file.c_str());
        std::remove(calls_log.c_str());
        std::string record = "echo $$ >> " + pids_file + "; ";
        if (c.held == Held::Encoders) {
            set_encoder(record + "printf x > \"$video\"; printf 'frame=1\\n' >&2; exec sleep 60",
                        "exit 1");
            set_prober("cat \"$last\"");
        } else {
            prober_bin = dir.write_script("prober", record + "exec sleep 60");
        }
        std::string events = dir.file("events.txt");
        Exit exit = cancel_when(
            events, [&] { return split_lines(read_file(pids_file)).size() == c.children; });

        EXPECT_FALSE(exit.signaled) << c.name;
        EXPECT_EQ(exit.code, 3) << c.name;
        Lines lines = split_lines(read_file(events));
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines.back(),
                  error_line("r", lines.size(), "RENDER_FAILED", "收到信号 15，渲染已中止，未发布"))
            << c.name;
        for (const std::string& pid : split_lines(read_file(pids_file))) {
            EXPECT_TRUE(process_gone(std::atoi(pid.c_str()))) << c.name << " " << pid;
        }
        if (c.held == Held::Encoders) {
            EXPECT_TRUE(process_gone(read_pid(dir.file("sound.pid")))) << c.name;
        }
        EXPECT_EQ(list_dir(dir.file("out")), Lines{}) << c.name;
        if (c.held == Held::Probes) {
            EXPECT_EQ(read_file(calls_log), "") << c.name;
        }
    }
}

TEST_F(ChunkedStandIns, AHostThatGoesAwayStopsEveryEncoder) {
    std::string pids_file = dir.file("pids");
    set_encoder("echo $$ >> " + pids_file +
                    "; printf x > \"$video\"; i=1; while :; do printf 'frame=%s\\n' $i >&2; "
                    "i=$((i+1)); sleep 0.1; done",
                "exit 1");
    std::string manifest = dir.write("m.json", five_clips());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    BackgroundWorker worker(manifest, fds[1], dir.path(), encoder_bin, prober_bin,
                            {{"TESKA_CHUNK_CLIPS", "2"}, {"TESKA_CHUNK_JOBS", "2"}});
    close(fds[1]);

    // The host reads until both chunks report, then leaves.
    ASSERT_TRUE(
        wait_until([&] { return split_lines(read_file(pids_file)).size() == 2; }, PATIENCE));
    char buffer[4096];
    while (read(fds[0], buffer, sizeof buffer) <= 0) {
    }
    close(fds[0]);
    Exit exit = worker.wait();

    EXPECT_FALSE(exit.signaled);
    EXPECT_EQ(exit.code, 3);
    for (const std::string& pid : split_lines(read_file(pids_file))) {
        EXPECT_TRUE(process_gone(std::atoi(pid.c_str()))) << pid;
    }
    EXPECT_EQ(list_dir(dir.file("out")), Lines{});
}

}  // namespace
}  // namespace teska::render
