// A co-tenant who may write into the output directory, another user, acts at
// a chosen moment of a real render: a wrapper around the real tool does what
// they would do and then runs the tool. Whatever they do, no tool writes
// outside the output directory, nothing of theirs is published, and the
// terminal event says why a render was not. Also: sources named like the
// chunked path's own files, and names with line feeds on the chunked path.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "render/media_measure.h"
#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

constexpr std::uint64_t CLIP_FRAMES = 48;
const std::string VICTIM_BYTES = "a file of someone else's, outside the output directory\n";
const std::string REPLACED =
    R"({"attempt":1,"code":"PUBLISH_FAILED","message":"临时文件 out/o.mp4.tmp-r.mp4 已被替换或另有链接，未发布","render_id":"r","seq":)";

// The moment: the first run of a tool whose arguments hold `when`.
struct Moment {
    std::string tool;  // "encoder" or "prober"
    std::string when;
};

class CoTenant : public RealToolsTest<CoTenant> {
  public:
    // 2 s of picture and a tone at 24 fps; the same picture silent; and a
    // chunk's sound as silence, in the format the chunks write.
    static std::string make_media(const TempDir& into) {
        for (const auto& [name, sound] :
             {std::pair<std::string, std::string>{"tone.mp4", "sine=f=440:d=2"},
              {"silent.mp4", "anullsrc=r=48000:cl=stereo:d=2"}}) {
            if (auto failed = make_file({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=24:d=2", "-f",
                                         "lavfi", "-i", sound, "-c:v", "libx264", "-preset",
                                         "ultrafast", "-c:a", "aac", "-shortest", into.file(name)});
                !failed.empty()) {
                return failed;
            }
        }
        return make_file({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo:d=2", "-c:a",
                          "pcm_f32le", into.file("silence.wav")});
    }

  protected:
    void SetUp() override {
        RealToolsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The co-tenant (nobody) may enter the test's directory and write
        // into the output directory, as on a shared render farm.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        dir.write("out/.keep", "");
        std::remove(dir.file("out/.keep").c_str());
        ASSERT_EQ(chmod(dir.file("out").c_str(), 0777), 0);
        tone = dir.write("media/tone.mp4", read_file(media->file("tone.mp4")));
        dir.write("media/silence.wav", read_file(media->file("silence.wav")));
        victim = dir.write("elsewhere/victim.bin", VICTIM_BYTES, 0666);
    }

    // `attack` runs as nobody in the test's directory, with $T the
    // temporary path, $victim and $silence set, at `moment`; then the real
    // tool runs.
    void act(const Moment& moment, const std::string& attack) {
        ASSERT_EQ(geteuid(), 0u) << "acting as a second user needs root";
        dir.write_script("attack", "T=out/o.mp4.tmp-r.mp4; victim='" + victim +
                                       "'; silence=media/silence.wav\n" + attack);
        ASSERT_EQ(chmod(dir.file("attack").c_str(), 0755), 0);
        const std::string once =
            "[ -e acted ] || { : > acted; setpriv --reuid=65534 "
            "--regid=65534 --clear-groups -- ./attack; }\n";
        const std::string wrapped =
            "case \" $* \" in *'" + moment.when + "'*) " + once + ";; esac\n";
        encoder = dir.write_script("encoder", (moment.tool == "encoder" ? wrapped : "") + "exec " +
                                                  REAL_FFMPEG + " \"$@\"");
        prober = dir.write_script("prober", (moment.tool == "prober" ? wrapped : "") + "exec " +
                                                REAL_FFPROBE + " \"$@\"");
    }

    RunResult render(std::uint64_t clips, bool chunked) {
        Array timeline;
        for (std::uint64_t i = 0; i < clips; ++i) {
            timeline.push_back(clip("c" + std::to_string(i), tone, frames(0, CLIP_FRAMES)));
        }
        WorkerRun run;
        run.input = manifest_text("r", std::move(timeline),
                                  {{"profile", profile(160, 120, 24, 1)},
                                   {"expected_frames", clips * CLIP_FRAMES},
                                   {"output", "out/o.mp4"}});
        run.cwd = dir.path();
        run.env = tool_environment(encoder, prober);
        if (chunked)
            run.env.insert(run.env.end(), {{"TESKA_CHUNK_CLIPS", "1"}, {"TESKA_CHUNK_JOBS", "1"}});
        return teska::testing::run_worker(run);
    }

    // The published file holds `clips` of the tone, each audible in full.
    void expect_ours(const std::string& name, std::uint64_t clips) {
        std::string output = dir.file("out/o.mp4");
        RunResult counted = run_tool(
            REAL_FFPROBE, {"-v", "error", "-select_streams", "v:0", "-count_frames",
                           "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", output});
        EXPECT_EQ(counted.out, std::to_string(clips * CLIP_FRAMES) + "\n") << name;
        Sound heard = sound(output, 2);
        for (std::uint64_t i = 0; i < clips; ++i) {
            // Each clip's middle second: the tone peaks near 0.09, silence at 0.
            EXPECT_GT(heard.peak(0, i * 96000 + 24000, i * 96000 + 72000), 0.05f)
                << name << ": clip " << i << " is not the tone";
        }
    }

    TempDir dir;
    std::string tone;
    std::string victim;
    std::string encoder;
    std::string prober;
};

// Replaces the temporary file by a link to the victim.
const std::string LINK_TEMP = "rm -f \"$T\" && ln -s \"$victim\" \"$T\"\n";

// Replaces every file and directory of the attempt (but the temporary file)
// by links to the victim; a directory is moved away and one of theirs put in
// its place, full of such links.
const std::string LINK_PARTS =
    "for p in \"$T\".*; do\n"
    "  if [ -d \"$p\" ] && [ ! -L \"$p\" ]; then\n"
    "    mv \"$p\" \"$p.moved\" && mkdir \"$p\" || exit 1\n"
    "    for n in part0.mp4 part0.wav part1.mp4 part1.wav video.ffconcat audio.ffconcat o.mp4; do\n"
    "      ln -s \"$victim\" \"$p/$n\"\n"
    "    done\n"
    "  elif [ -e \"$p\" ]; then rm -f \"$p\" && ln -s \"$victim\" \"$p\"; fi\n"
    "done\n";

// Renames a silent sound over the first chunk's, wherever they can reach it.
const std::string SILENCE_PART0 =
    "for p in \"$T\".part0.wav \"$T\".*/part0.wav; do\n"
    "  [ -e \"$p\" ] && cp \"$silence\" \"$p.new\" && mv -f \"$p.new\" \"$p\"\n"
    "done\n"
    "exit 0\n";

TEST_F(CoTenant, ALinkAtTheTemporaryPathIsNeverFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    struct Case {
        std::string name;
        bool chunked;
        Moment moment;
    };
    const std::vector<Case> cases = {
        {"one run, as the encoder starts", false, {"encoder", "-c:v"}},
        {"one run, as the frames are counted", false, {"prober", "-count_frames"}},
        {"chunks, as the join starts", true, {"encoder", "concat"}},
    };
    for (const Case& c : cases) {
        std::remove(dir.file("acted").c_str());
        std::remove(dir.file("out/o.mp4.tmp-r.mp4").c_str());
        act(c.moment, LINK_TEMP);
        RunResult result = render(2, c.chunked);
        EXPECT_EQ(result.code, 3) << c.name << "\n" << result.describe();
        EXPECT_TRUE(file_exists(dir.file("acted"))) << c.name << ": the moment never came";
        EXPECT_EQ(result.out_lines().back(),
                  REPLACED + std::to_string(result.out_lines().size()) + R"(,"type":"error"})")
            << c.name;
        EXPECT_TRUE(read_file(victim) == VICTIM_BYTES) << c.name << ": written through the link";
        // Their link stays; nothing else of the attempt does.
        EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4.tmp-r.mp4"}) << c.name;
    }
}

TEST_F(CoTenant, LinksForThePartsOrTheirDirectoryAreNeverWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    act({"encoder", "pcm_f32le"}, LINK_PARTS);
    RunResult result = render(2, true);
    EXPECT_EQ(result.code, 0) << result.describe();
    EXPECT_TRUE(file_exists(dir.file("acted")));
    EXPECT_EQ(result.out_lines().back(),
              done_line("r", result.out_lines().size(), "out/o.mp4", 96, 96));
    EXPECT_TRUE(read_file(victim) == VICTIM_BYTES) << "written through a link";
    expect_ours("links for the parts", 2);
    // Theirs stays; ours, moved away, is left empty.
    Lines left = list_dir(dir.file("out"));
    ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
    EXPECT_EQ(left[0], "o.mp4");
    EXPECT_EQ(list_dir(dir.file("out/" + left[1])).size(), 7u);
    EXPECT_EQ(left[2], left[1] + ".moved");
    EXPECT_EQ(list_dir(dir.file("out/" + left[2])), Lines{});
}

TEST_F(CoTenant, APartReplacedWhileItsFramesAreCountedIsNotJoined) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    act({"prober", "-count_frames"}, SILENCE_PART0);
    RunResult result = render(2, true);
    EXPECT_TRUE(file_exists(dir.file("acted")));
    ASSERT_EQ(result.code, 0) << result.describe();
    EXPECT_EQ(result.out_lines().back(),
              done_line("r", result.out_lines().size(), "out/o.mp4", 96, 96));
    expect_ours("silence renamed over part 0", 2);
    EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"});
}

// Sources whose names are those that chunked renders used to give their own
// files, beside the output: read, never removed.
TEST_F(CoTenant, SourcesNamedLikeTheChunksOwnFilesAreReadAndKept) {
    const Lines names = {"o.mp4.tmp-r.mp4.part0.wav", "o.mp4.tmp-r.mp4.part1.mp4",
                         "o.mp4.tmp-r.mp4.video.ffconcat", "o.mp4.tmp-r.mp4.audio.ffconcat"};
    Array timeline;
    for (const std::string& name : names) {
        dir.write("out/" + name, read_file(tone));
        timeline.push_back(clip(name, "out/" + name, frames(0, CLIP_FRAMES)));
    }
    WorkerRun run;
    run.input = manifest_text("r", std::move(timeline),
                              {{"profile", profile(160, 120, 24, 1)},
                               {"expected_frames", 4 * CLIP_FRAMES},
                               {"output", "out/o.mp4"}});
    run.cwd = dir.path();
    run.env = tool_environment(REAL_FFMPEG, REAL_FFPROBE);
    run.env.insert(run.env.end(), {{"TESKA_CHUNK_CLIPS", "1"}});
    RunResult result = teska::testing::run_worker(run);
    ASSERT_EQ(result.code, 0) << result.describe();
    for (const std::string& name : names) {
        EXPECT_TRUE(read_file(dir.file("out/" + name)) == read_file(tone)) << name;
    }
    expect_ours("sources named like parts", 4);
}

// Output names and render ids with line feeds and carriage returns, one of
// them a concat list's lines, render in chunks as the one run renders them.
TEST_F(CoTenant, LineFeedsInNamesRenderInChunksAsInOneRun) {
    struct Case {
        std::string name;
        std::string output;
        std::string render_id;
    };
    dir.write("out/evil.mp4", read_file(media->file("silent.mp4")));
    const std::vector<Case> cases = {
        {"a concat list in the output name", "out/x\nfile 'evil.mp4'\n#.mp4", "r"},
        {"a line feed in the output name", "out/a\nb.mp4", "r"},
        {"a carriage return in the output name", "out/a\rb.mp4", "r"},
        {"a line feed in the render id", "out/o.mp4", "r\n1"},
        {"a carriage return in the render id", "out/o.mp4", "r\r1"},
    };
    for (const Case& c : cases) {
        for (bool chunked : {false, true}) {
            const std::string name = c.name + (chunked ? ", chunks" : ", one run");
            std::remove(dir.file(c.output).c_str());
            WorkerRun run;
            run.input = manifest_text(
                c.render_id,
                {clip("a", tone, frames(0, CLIP_FRAMES)), clip("b", tone, frames(0, CLIP_FRAMES))},
                {{"profile", profile(160, 120, 24, 1)},
                 {"expected_frames", 96},
                 {"output", c.output}});
            run.cwd = dir.path();
            run.env = tool_environment(REAL_FFMPEG, REAL_FFPROBE);
            if (chunked) run.env.push_back({"TESKA_CHUNK_CLIPS", "1"});
            RunResult result = teska::testing::run_worker(run);
            EXPECT_EQ(result.code, 0) << name << "\n" << result.describe();
            Lines lines = result.out_lines();
            ASSERT_FALSE(lines.empty()) << name;
            EXPECT_NE(lines.back().find(R"("frames":96,"frames_total":96)"), std::string::npos)
                << name << "\n"
                << lines.back();
            EXPECT_NE(lines.back().find(R"("type":"done")"), std::string::npos) << name;
            std::rename(dir.file(c.output).c_str(), dir.file("out/o.mp4").c_str());
            expect_ours(name, 2);
            std::remove(dir.file("out/o.mp4").c_str());
            EXPECT_EQ(list_dir(dir.file("out")), Lines{"evil.mp4"}) << name;
        }
    }
}

}  // namespace
}  // namespace teska::render
