// The probe with the real prober on media made by the real encoder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/harness.h"

namespace teska::testing {
namespace {

constexpr const char* PROBER = "/usr/bin/ffprobe";
constexpr const char* ENCODER = "/usr/bin/ffmpeg";

// One second of test picture and tone, 160x120 at 25 frames a second.
constexpr const char* CLIP_SUMMARY =
    R"({"duration":"1.000000","format":"mov,mp4,m4a,3gp,3g2,mj2","ok":true,"streams":[)"
    R"({"codec_name":"h264","codec_type":"video","height":120,"r_frame_rate":"25/1",)"
    R"("width":160},{"codec_name":"aac","codec_type":"audio","height":null,)"
    R"("r_frame_rate":"0/0","width":null}]})";

class ProbeFfprobeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!file_exists(PROBER) || !file_exists(ENCODER)) return;
        dir_ = std::make_unique<TempDir>();
        encoded_ = run_program(ENCODER, {{"-v",
                                          "error",
                                          "-nostdin",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "testsrc=size=160x120:rate=25:duration=1",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "sine=frequency=440:duration=1",
                                          "-c:v",
                                          "libx264",
                                          "-pix_fmt",
                                          "yuv420p",
                                          "-c:a",
                                          "aac",
                                          "-shortest",
                                          "-y",
                                          dir_->file("clip.mp4")},
                                         "",
                                         {},
                                         ""});
        std::filesystem::copy_file(dir_->file("clip.mp4"), dir_->file("-clip.mp4"));
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        if (!dir_) GTEST_SKIP() << PROBER << " or " << ENCODER << " is not installed";
        ASSERT_EQ(encoded_.code, 0) << encoded_.describe();
    }

    static RunResult probe(const std::string& file) {
        return run_worker({{"--probe", file}, "", {{"TESKA_FFPROBE_BIN", PROBER}}, dir_->path()});
    }

    static std::unique_ptr<TempDir> dir_;
    static RunResult encoded_;
};

std::unique_ptr<TempDir> ProbeFfprobeTest::dir_;
RunResult ProbeFfprobeTest::encoded_;

TEST_F(ProbeFfprobeTest, SummarisesGeneratedMedia) {
    struct Case {
        std::string file;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {dir_->file("clip.mp4"), 0, CLIP_SUMMARY},
        {"clip.mp4", 0, CLIP_SUMMARY},
        // Given verbatim, the prober would take this name for an option.
        {"-clip.mp4", 0, CLIP_SUMMARY},
        {dir_->file("missing.mp4"), 3,
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(1): )" +
             dir_->file("missing.mp4") + R"(: No such file or directory","ok":false})"},
        {"-missing.mp4", 3,
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(1): ./-missing.mp4: )"
         R"(No such file or directory","ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        RunResult run = probe(c.file);
        EXPECT_EQ(run.out, c.line + "\n") << run.describe();
        EXPECT_EQ(run.err, "") << run.describe();
        EXPECT_EQ(run.code, c.status) << run.describe();
    }
}

TEST_F(ProbeFfprobeTest, AFileThatIsNotMediaGivesTheProbersMessage) {
    std::string path = dir_->write("notes.txt", "not media at all\n");
    RunResult run = probe(path);
    EXPECT_EQ(run.out, R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(1): )" + path +
                           R"(: Invalid data found when processing input","ok":false})"
                           "\n")
        << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    EXPECT_EQ(run.code, 3) << run.describe();
}

}  // namespace
}  // namespace teska::testing
