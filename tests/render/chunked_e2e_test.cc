// The chunked render with the real encoder and prober on tiny generated
// media: the same timeline as one run and in chunks of four, compared on the
// decoded pictures and sound; a chunk that comes out short; a timeline whose
// arguments no program could be started with.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/media_measure.h"
#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

constexpr int SOURCES = 6;

std::string source_name(int i) { return "s" + std::to_string(i) + ".mp4"; }

std::string decoded(const std::string& path, const std::vector<std::string>& how) {
    std::vector<std::string> args = {"-v", "error", "-i", path};
    args.insert(args.end(), how.begin(), how.end());
    args.push_back("-");
    return run_tool(REAL_FFMPEG, args).out;
}

struct Psnr {
    double average = 0;
    double least = 0;  // of the worst frame
};

// The PSNR of every frame of `b` against the same frame of `a`.
Psnr psnr(const std::string& a, const std::string& b) {
    RunResult run = run_tool(REAL_FFMPEG, {"-v", "info", "-i", a, "-i", b, "-lavfi",
                                           "[0:v][1:v]psnr", "-f", "null", "-"});
    auto value = [&run](const std::string& key) {
        std::size_t at = run.err.find(" " + key + ":");
        if (at == std::string::npos) return 0.0;
        std::string text = run.err.substr(at + key.size() + 2);
        return text.starts_with("inf") ? 1000.0 : std::strtod(text.c_str(), nullptr);
    };
    return Psnr{value("average"), value("min")};
}

class ChunkedRealTools : public RealToolsTest<ChunkedRealTools> {
  public:
    // Distinct 2 s sources at 24 fps: moving test pictures of different
    // sizes, tones of different pitch; one has no sound, one 10 frames only.
    static std::string make_media(const TempDir& into) {
        for (int i = 0; i < SOURCES; ++i) {
            std::string size = i % 2 == 0 ? "160x90" : "120x90";
            std::vector<std::string> args = {
                "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=24:d=2"};
            if (i != 3) {
                args.insert(args.end(), {"-f", "lavfi", "-i",
                                         "sine=f=" + std::to_string(300 + 110 * i) + ":r=44100:d=2",
                                         "-ac", "2"});
            }
            args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                                     "yuv420p", "-c:a", "aac", into.file(source_name(i))});
            RunResult made = run_tool(REAL_FFMPEG, args);
            if (made.code != 0) return made.describe();
        }
        RunResult short_source =
            run_tool(REAL_FFMPEG, {"-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=s=160x90:r=24:d=2", "-frames:v", "10", "-c:v",
                                   "libx264", "-preset", "veryfast", into.file("short.mp4")});
        return short_source.code == 0 ? "" : short_source.describe();
    }

  protected:
    using EnvChangesList = teska::testing::EnvChanges;
    TempDir dir;

    // 26 clips cycling through the sources with windows of 9 to 21 frames.
    Array timeline(std::uint64_t& frames_total) const {
        Array clips;
        frames_total = 0;
        for (int i = 0; i < 26; ++i) {
            std::uint64_t start = static_cast<std::uint64_t>(i % 5) * 3;
            std::uint64_t length = 9 + static_cast<std::uint64_t>(i * 7 % 13);
            clips.push_back(clip("c" + std::to_string(i), media->file(source_name(i % SOURCES)),
                                 frames(start, start + length)));
            frames_total += length;
        }
        return clips;
    }

    RunResult render(const std::string& manifest, EnvChangesList extra = {}) {
        WorkerRun run;
        run.input = manifest;
        run.cwd = dir.path();
        run.env = tool_environment(REAL_FFMPEG, REAL_FFPROBE);
        for (auto& change : extra) run.env.push_back(change);
        return teska::testing::run_worker(run);
    }
};

TEST_F(ChunkedRealTools, ChunksOfFourMatchTheSingleRun) {
    std::uint64_t total = 0;
    Array clips = timeline(total);
    auto manifest = [&](const std::string& output) {
        return manifest_text(
            "r", clips,
            {{"profile", profile(160, 90, 24, 1)}, {"expected_frames", total}, {"output", output}});
    };
    // 26 clips would be chunked for speed: 0 asks for the one run.
    RunResult single = render(manifest("single.mp4"), {{"TESKA_CHUNK_CLIPS", "0"}});
    RunResult chunked =
        render(manifest("chunked.mp4"), {{"TESKA_CHUNK_CLIPS", "4"}, {"TESKA_CHUNK_JOBS", "3"}});
    ASSERT_EQ(single.code, 0) << single.describe();
    ASSERT_EQ(chunked.code, 0) << chunked.describe();
    EXPECT_EQ(chunked.out_lines().back(),
              done_line("r", chunked.out_lines().size(), "chunked.mp4", total, total));
    // The render's progress never goes back nor past the total, and does not
    // fall silent once every frame is encoded: the soundtrack's last report
    // and the join's come after that, at the total.
    std::vector<std::uint64_t> done;
    for (const std::string& line : chunked.out_lines()) {
        const std::string key = "\"frames_done\":";
        if (line.find("\"stage\":\"render\",\"type\":\"progress\"") == std::string::npos) continue;
        done.push_back(std::strtoull(line.c_str() + line.find(key) + key.size(), nullptr, 10));
    }
    ASSERT_FALSE(done.empty());
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(done.back(), total);
    const auto first_at_total = std::find(done.begin(), done.end(), total);
    EXPECT_GE(done.end() - first_at_total, 3)
        << "events at the total: " << done.end() - first_at_total;

    std::string a = dir.file("single.mp4");
    std::string b = dir.file("chunked.mp4");
    // The colour tags of the single run, carried through the join.
    auto tags = [](const std::string& path) {
        return run_tool(REAL_FFPROBE, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream=color_space,color_transfer,color_primaries,"
                                       "sample_aspect_ratio",
                                       "-of", "csv=p=0", path})
            .out;
    };
    EXPECT_EQ(tags(b), tags(a));
    EXPECT_EQ(tags(a), "1:1,bt709,bt709,bt709\n");
    // Every frame at the same time, every sample the same.
    EXPECT_EQ(frame_times(b), frame_times(a));
    std::string sound_a = decoded(a, {"-map", "0:a", "-f", "f32le"});
    EXPECT_GT(sound_a.size(), total * 2000 * 4 * 2 / 24 - 1);
    EXPECT_TRUE(decoded(b, {"-map", "0:a", "-f", "f32le"}) == sound_a) << "the sound differs";
    // Pictures as close as the encoder's own noise (each chunk starts with a
    // keyframe of its own; here about 43 dB on average, 37 at worst), far
    // from a picture one frame off (about 24 dB on these moving sources).
    Psnr close = psnr(a, b);
    EXPECT_GT(close.average, 40.0);
    EXPECT_GT(close.least, 33.0);
    // Nothing but the two results is left.
    EXPECT_EQ(list_dir(dir.path()), (Lines{"chunked.mp4", "single.mp4"}));
}

TEST_F(ChunkedRealTools, AChunkWhoseLastClipIsShortIsNotJoined) {
    // short.mp4 has 10 frames but its window asks for 20; it ends chunk 0.
    Array clips = {clip("a", media->file(source_name(0)), frames(0, 12)),
                   clip("b", media->file("short.mp4"), frames(0, 20)),
                   clip("c", media->file(source_name(1)), frames(0, 12)),
                   clip("d", media->file(source_name(2)), frames(0, 12))};
    dir.write("out.mp4", "OLD");
    RunResult result = render(
        manifest_text(
            "r", clips,
            {{"profile", profile(160, 90, 24, 1)}, {"expected_frames", 56}, {"output", "out.mp4"}}),
        {{"TESKA_CHUNK_CLIPS", "2"}});

    EXPECT_EQ(result.code, 3) << result.describe();
    EXPECT_EQ(
        result.out_lines().back(),
        R"({"attempt":1,"code":"QC_FRAME_MISMATCH","frames":46,"message":"质检帧数 46 与期望 56 不符，未发布","render_id":"r","seq":)" +
            std::to_string(result.out_lines().size()) + R"(,"type":"error"})")
        << result.describe();
    EXPECT_EQ(list_dir(dir.path()), Lines{"out.mp4"});
    EXPECT_EQ(read_file(dir.file("out.mp4")), "OLD");
}

TEST_F(ChunkedRealTools, ArgumentsTooLongForOneRunRenderInChunks) {
    // With a 512 KiB stack the system takes 128 KiB of arguments in all; 60
    // sources 2 KiB deep are more than that, though each chunk's are not.
    std::string deep = dir.path();
    for (int level = 0; level < 10; ++level) deep += "/" + std::string(200, 'd');
    Array clips;
    for (int i = 0; i < 60; ++i) {
        std::string copy = deep + "/clip" + std::to_string(i) + ".mp4";
        dir.write(copy.substr(dir.path().size() + 1), read_file(media->file(source_name(i % 3))));
        clips.push_back(clip("c" + std::to_string(i), copy, frames(0, 3)));
    }
    std::string manifest = dir.write("m.json", manifest_text("r", clips,
                                                             {{"profile", profile(160, 90, 24, 1)},
                                                              {"expected_frames", 180},
                                                              {"output", "out.mp4"}}));
    WorkerRun run;
    run.args = {"-c", "ulimit -s 512 && exec \"$0\" < \"$1\"", teska::testing::worker_path(),
                manifest};
    run.cwd = dir.path();
    run.env = tool_environment(REAL_FFMPEG, REAL_FFPROBE);
    RunResult result = teska::testing::run_program("/bin/sh", run);

    ASSERT_EQ(result.code, 0) << result.describe();
    EXPECT_EQ(result.out_lines().back(),
              done_line("r", result.out_lines().size(), "out.mp4", 180, 180));
    EXPECT_EQ(run_tool(REAL_FFPROBE,
                       {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", dir.file("out.mp4")})
                  .out,
              "180\n");
}

}  // namespace
}  // namespace teska::render
