// The chunked render's final check with the real encoder and prober, on a
// table of faults in and around the join: each row's wrapper around the real
// encoder breaks the join one way. No row publishes, and each ends as the
// full decode of what the join left ends it; the rows whose file that decode
// would pass (a part swapped for one of the same length, a packet damaged
// after the join) are refused all the same. A join without a fault is
// published without decoding it again.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

constexpr std::uint64_t TOTAL = 90;  // 30 + 20 + 20 + 20 frames, one chunk each

// What the row's wrapper does around the real join ("$@" its arguments,
// $saved where it copies what the join left, $parts the private directory).
struct Row {
    std::string name;
    std::string wrapper;
    // The join's own failure, when it reports one: the render ends there,
    // before any final check, the old as the new.
    bool join_fails = false;
    // What the full decode counts of the file the join left ("" for nothing;
    // none for some count short of the whole, which depends on where the
    // file was cut).
    std::optional<std::string> full_count;
    // The frames reported where that count would have passed the file.
    std::optional<std::uint64_t> refused_with;
};

const std::string JOIN = "/usr/bin/ffmpeg \"$@\"";
const std::string SAVE = "cp /dev/fd/4 \"$saved\"\n";

// The join at its inputs' own pace (about 4 s here), killed after 1 s.
const std::string KILLED_MIDWAY =
    AT_INPUT_PACE + JOIN + " & joiner=$!\nsleep 1\nkill -KILL $joiner\n";

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"the join cut to half its length",
         JOIN + "\nsize=$(stat -L -c %s /dev/fd/4)\n" + "truncate -s $((size / 2)) /dev/fd/4\n" +
             SAVE + "exit 0",
         false, std::nullopt, std::nullopt},
        {"a full disk kills the joiner (file size limit)", "ulimit -f 100\nexec " + JOIN, true, "",
         std::nullopt},
        // Its writes fail; it ends with 0 all the same, its file never finished.
        {"a full disk fails the joiner's writes",
         "ulimit -f 100\ntrap '' XFSZ\n" + JOIN + "\nstatus=$?\n" + SAVE + "exit $status", false,
         "", std::nullopt},
        {"the joiner killed mid-way",
         "( sleep 1; kill -KILL $$ ) &\n" + AT_INPUT_PACE + "exec " + JOIN, true, "", std::nullopt},
        {"the joiner killed mid-way, and it is said to have succeeded",
         KILLED_MIDWAY + "wait\n" + SAVE + "exit 0", false, "", std::nullopt},
        // The joiner ends its input at the part it cannot open, well.
        {"a part missing before the join", "rm \"$parts/part2.mp4\"\n" + JOIN + "\n" + SAVE, false,
         "50", std::nullopt},
        {"a part cut short before the join",
         "/usr/bin/ffmpeg -v error -i \"$parts/part2.mp4\" -c copy -frames:v 10 -f mp4 "
         "\"$parts/short.mp4\"\nmv \"$parts/short.mp4\" \"$parts/part2.mp4\"\n" +
             JOIN + "\n" + SAVE,
         false, "80", std::nullopt},
        {"a part swapped after its check for a longer one",
         "cp \"$parts/part0.mp4\" \"$parts/part1.mp4\"\n" + JOIN + "\n" + SAVE, false, "100",
         std::nullopt},
        {"a part swapped after its check for one of the same length",
         "cp \"$parts/part2.mp4\" \"$parts/part1.mp4\"\n" + JOIN + "\n" + SAVE, false, "90", 70},
        {"a video packet damaged after the join",
         JOIN +
             "\npos=$(/usr/bin/ffprobe -v error -select_streams v:0 -show_entries packet=pos "
             "-of csv=p=0 /dev/fd/4 | sed -n 45p)\n"
             "printf 'DAMAGED' | dd of=/dev/fd/4 bs=1 seek=$((pos + 40)) conv=notrunc "
             "2>/dev/null\n" +
             SAVE,
         false, "90", 89},
    };
    return table;
}

class JoinFaults : public RealToolsTest<JoinFaults> {
  public:
    // Three moving pictures unlike each other, with tones.
    static std::string make_media(const TempDir& into) {
        const std::vector<std::string> pictures = {"testsrc2=s=160x90:r=24:d=2",
                                                   "testsrc=s=120x90:r=24:d=2",
                                                   "testsrc2=s=320x240:r=24:d=2,hflip"};
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            RunResult made =
                run_tool(REAL_FFMPEG, {"-v",
                                       "error",
                                       "-y",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       pictures[i],
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "sine=f=" + std::to_string(300 + 200 * i) + ":d=2",
                                       "-c:v",
                                       "libx264",
                                       "-preset",
                                       "veryfast",
                                       "-pix_fmt",
                                       "yuv420p",
                                       "-c:a",
                                       "aac",
                                       "-shortest",
                                       into.file("s" + std::to_string(i) + ".mp4")});
            if (made.code != 0) return made.describe();
        }
        return "";
    }

  protected:
    TempDir dir;

    std::string source(int i) const { return media->file("s" + std::to_string(i) + ".mp4"); }

    // Four chunks of one clip each: 30, 20, 20 and 20 frames, the middle two
    // of different pictures.
    RunResult render(const std::string& join_wrapper, bool with_expected = true) {
        const std::string encoder = dir.write_script(
            "encoder", "saved='" + dir.file("joined.mp4") +
                           "'; parts=/dev/fd/3\ncase \" $* \" in *' concat '*) ;; *) exec " +
                           REAL_FFMPEG + " \"$@\";; esac\n" + join_wrapper + "\n");
        const std::string prober =
            dir.write_script("prober", "echo \"$*\" >> '" + dir.file("prober.log") + "'\nexec " +
                                           REAL_FFPROBE + " \"$@\"");
        Array clips = {clip("a", source(0), frames(0, 30)), clip("b", source(1), frames(0, 20)),
                       clip("c", source(2), frames(0, 20)), clip("d", source(0), frames(10, 30))};
        WorkerRun run;
        std::vector<json::Member> members = {{"profile", profile(160, 90, 24, 1)},
                                             {"output", "out/o.mp4"}};
        if (with_expected) members.push_back({"expected_frames", TOTAL});
        run.input = manifest_text("r", std::move(clips), std::move(members));
        run.cwd = dir.path();
        run.env = tool_environment(encoder, prober);
        run.env.insert(run.env.end(), {{"TESKA_CHUNK_CLIPS", "1"}, {"TESKA_CHUNK_JOBS", "2"}});
        return teska::testing::run_worker(run);
    }

    // The frame count of the first video stream by the full decode the
    // chunked render used to end with.
    static std::string full_count(const std::string& path) {
        return run_tool(REAL_FFPROBE,
                        {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                         "stream=nb_read_frames", "-of", "csv=p=0", path})
            .out;
    }

    static std::string mismatch_line(const RunResult& run, std::uint64_t frames) {
        return R"({"attempt":1,"code":"QC_FRAME_MISMATCH","frames":)" + std::to_string(frames) +
               R"(,"message":"质检帧数 )" + std::to_string(frames) + " 与期望 " +
               std::to_string(TOTAL) + R"( 不符，未发布","render_id":"r","seq":)" +
               std::to_string(run.out_lines().size()) + R"(,"type":"error"})";
    }
};

TEST_F(JoinFaults, AJoinAsCheckedIsPublishedWithoutDecodingItAgain) {
    RunResult result = render("exec " + JOIN);
    ASSERT_EQ(result.code, 0) << result.describe();
    EXPECT_EQ(result.out_lines().back(),
              done_line("r", result.out_lines().size(), "out/o.mp4", TOTAL, TOTAL));
    EXPECT_EQ(full_count(dir.file("out/o.mp4")), std::to_string(TOTAL) + "\n");
    // Each part counted and listed once; the joined file listed, not decoded.
    Lines on_joined;
    for (const std::string& line : split_lines(read_file(dir.file("prober.log")))) {
        if (line.ends_with(" /dev/fd/3")) on_joined.push_back(line);
    }
    EXPECT_EQ(on_joined,
              Lines{"-v error -select_streams v:0 -show_data_hash md5 -show_entries "
                    "packet=size,flags,data_hash:stream=codec_name,extradata_hash -of csv=p=1 "
                    "/dev/fd/3"});
}

TEST_F(JoinFaults, NoFaultIsPublishedAndEachEndsAsTheFullDecodeWouldEndIt) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        std::remove(dir.file("joined.mp4").c_str());
        dir.write("out/o.mp4", "OLD");
        RunResult result = render(row.wrapper);

        EXPECT_EQ(result.code, 3) << result.describe();
        EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"});
        EXPECT_TRUE(read_file(dir.file("out/o.mp4")) == "OLD") << "published";
        if (row.join_fails) {
            EXPECT_NE(result.out_lines().back().find(
                          R"("code":"RENDER_FAILED","message":"ffmpeg 退出码 )"),
                      std::string::npos)
                << result.describe();
            continue;
        }
        // The full decode of what the join left, as the render used to end.
        ASSERT_TRUE(file_exists(dir.file("joined.mp4"))) << result.describe();
        std::string counted = full_count(dir.file("joined.mp4"));
        std::uint64_t full = counted.empty() ? 0 : std::stoull(counted);
        if (row.full_count) {
            EXPECT_EQ(counted, row.full_count->empty() ? "" : *row.full_count + "\n");
        } else {
            EXPECT_GT(full, 0u);
            EXPECT_LT(full, TOTAL);
        }
        if (full != TOTAL) {
            EXPECT_FALSE(row.refused_with);
            EXPECT_EQ(result.out_lines().back(), mismatch_line(result, full));
        } else {
            ASSERT_TRUE(row.refused_with) << "the full decode would publish this";
            EXPECT_EQ(result.out_lines().back(), mismatch_line(result, *row.refused_with));
        }
    }
}

// Without expected frames the full decode refuses nothing that has frames;
// a swapped part is refused against the timeline's own.
TEST_F(JoinFaults, WithoutExpectedFramesASwappedPartIsRefusedAgainstTheTimeline) {
    dir.write("out/o.mp4", "OLD");
    RunResult result =
        render("cp \"$parts/part2.mp4\" \"$parts/part1.mp4\"\n" + JOIN + "\n" + SAVE, false);
    EXPECT_EQ(result.code, 3) << result.describe();
    EXPECT_EQ(result.out_lines().back(), mismatch_line(result, 70));
    EXPECT_TRUE(read_file(dir.file("out/o.mp4")) == "OLD") << "published";
    EXPECT_EQ(full_count(dir.file("joined.mp4")), std::to_string(TOTAL) + "\n");
}

}  // namespace
}  // namespace teska::render
