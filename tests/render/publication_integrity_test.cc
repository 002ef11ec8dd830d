// What a render may touch on disk when the host, another attempt or the
// disk itself works against it: a second attempt of the same render, things
// planted at the temporary path, a temporary file swapped during the encode,
// a result without video, output and temporary paths that name an input.
// Every case checks the one terminal event and what is left on disk.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

constexpr auto PATIENCE = std::chrono::seconds(60);

std::string qc_error(std::uint64_t seq, std::uint64_t frames, const std::string& message) {
    return R"({"attempt":1,"code":"QC_FRAME_MISMATCH","frames":)" + std::to_string(frames) +
           R"(,"message":")" + message + R"(","render_id":"r","seq":)" + std::to_string(seq) +
           R"(,"type":"error"})";
}

bool is_symlink(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

class PublicationStandIns : public ::testing::Test {
protected:
    TempDir dir;
    std::string calls_log = dir.file("calls.log");
    std::string encoder_bin;
    std::string prober_bin;
    std::string temp = dir.file("o.mp4.tmp-r.mp4");

    void SetUp() override {
        dir.write("src.mov", "SOURCE");
        dir.write("s.srt", "SUBTITLES");
        // Writes through whatever the path names, as the encoder's -y does; a
        // FIFO would block it for good, so it gives up on one.
        set_encoder("[ -p \"$last\" ] && exit 9\nprintf 'NEW' > \"$last\"");
        set_prober("echo 8");
    }

    // `then` runs with $last holding the last argument (the temporary file).
    void set_encoder(const std::string& then) {
        encoder_bin = dir.write_script("encoder", "echo encoder >> '" + calls_log +
                                                      "'\nfor a; do last=$a; done\n" + then);
    }
    void set_prober(const std::string& count_body) {
        prober_bin = dir.write_script(
            "prober", "echo prober >> '" + calls_log + "'\ncase \" $* \" in *' -count_frames '*) " +
                          count_body + ";; *) echo audio;; esac");
    }

    RunResult run(std::vector<json::Member> members, const std::string& source = "src.mov") {
        std::remove(calls_log.c_str());
        members.push_back({"expected_frames", 8});
        return run_render(manifest_text("r", {clip("c", source, frames(0, 8))}, members),
                          dir.path(), encoder_bin, prober_bin);
    }

    Lines calls() const {
        return file_exists(calls_log) ? split_lines(read_file(calls_log)) : Lines{};
    }
};

TEST_F(PublicationStandIns, WhateverStandsAtTheTemporaryPathIsReplacedNotFollowed) {
    struct Case {
        std::string name;
        std::function<bool()> plant;  // false: cannot be planted here
    };
    std::string target = dir.write("elsewhere/target.mp4", "TARGET");
    std::string dangling = dir.file("elsewhere/absent.mp4");
    const std::vector<Case> cases = {
        {"symbolic link to a file elsewhere",
         [&] { return symlink(target.c_str(), temp.c_str()) == 0; }},
        {"dangling symbolic link", [&] { return symlink(dangling.c_str(), temp.c_str()) == 0; }},
        {"hard link to a file elsewhere", [&] { return link(target.c_str(), temp.c_str()) == 0; }},
        {"FIFO", [&] { return mkfifo(temp.c_str(), 0644) == 0; }},
        {"leftover of a dead attempt", [&] { return !dir.write(temp, "LEFTOVER").empty(); }},
        {"character device",
         [&] { return mknod(temp.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
    };
    for (const auto& c : cases) {
        std::remove(dir.file("o.mp4").c_str());
        if (!c.plant()) {
            std::printf("skipped \"%s\": cannot be made here\n", c.name.c_str());
            continue;
        }
        RunResult result = run({{"output", "o.mp4"}});
        EXPECT_EQ(result.code, 0) << c.name << "\n" << result.describe();
        EXPECT_EQ(render_lines(result), Lines{done_line("r", 3, "o.mp4", 8, 8)}) << c.name;
        EXPECT_EQ(read_file(target), "TARGET") << c.name;
        EXPECT_FALSE(file_exists(dangling)) << c.name;
        EXPECT_FALSE(is_symlink(dir.file("o.mp4"))) << c.name;
        EXPECT_EQ(read_file(dir.file("o.mp4")), "NEW") << c.name;
        EXPECT_FALSE(file_exists(temp) || is_symlink(temp)) << c.name;
    }
}

TEST_F(PublicationStandIns, ATemporaryPathThatCannotBeClearedStopsBeforeAnyChild) {
    dir.write("o.mp4.tmp-r.mp4/inside", "a directory at the temporary path");
    RunResult result = run({{"output", "o.mp4"}});
    EXPECT_EQ(result.code, 3) << result.describe();
    EXPECT_EQ(render_lines(result),
              Lines{error_line("r", 3, "PUBLISH_FAILED",
                               "临时路径 o.mp4.tmp-r.mp4 上已有不属于本次渲染的文件且无法移除：Is "
                               "a directory (os error 21)")});
    EXPECT_EQ(calls(), Lines{}) << "no child may start";
    EXPECT_EQ(list_dir(temp), Lines{"inside"});
    EXPECT_FALSE(file_exists(dir.file("o.mp4")));
}

TEST_F(PublicationStandIns, ATemporaryFileSwappedDuringTheEncodeIsNotPublished) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"renamed away and replaced",
         "printf 'NEW' > \"$last\"; mv \"$last\" \"$last.moved\"; printf 'EVIL' > \"$last\""},
        {"given a second name", "printf 'NEW' > \"$last\"; ln \"$last\" \"$last.moved\""},
    };
    for (const auto& [name, body] : cases) {
        dir.write("o.mp4", "OLD");
        set_encoder(body);
        RunResult result = run({{"output", "o.mp4"}});
        EXPECT_EQ(result.code, 3) << name << "\n" << result.describe();
        EXPECT_EQ(render_lines(result),
                  Lines{error_line("r", 3, "PUBLISH_FAILED",
                                   "临时文件 o.mp4.tmp-r.mp4 已被替换或另有链接，未发布")})
            << name;
        EXPECT_EQ(read_file(dir.file("o.mp4")), "OLD") << name;
        EXPECT_EQ(read_file(temp + ".moved"), "NEW") << name;
        std::remove(temp.c_str());
        std::remove((temp + ".moved").c_str());
    }
    // The planted file is not ours: it stays.
    set_encoder("printf 'NEW' > \"$last\"; mv \"$last\" \"$last.moved\"; printf 'EVIL' > \"$last\"");
    (void)run({{"output", "o.mp4"}});
    EXPECT_EQ(read_file(temp), "EVIL");
}

TEST_F(PublicationStandIns, AProberThatPrintsNothingReadNoVideoFrame) {
    struct Case {
        std::optional<std::uint64_t> expected;
        std::string message;
    };
    const std::vector<Case> cases = {
        {120, "质检帧数 0 与期望 120 不符，未发布"},
        {std::nullopt, "质检未读到任何视频帧，未发布"},
        {0, "质检未读到任何视频帧，未发布"},
    };
    set_prober("exit 0");
    for (const auto& c : cases) {
        dir.write("o.mp4", "OLD");
        std::vector<json::Member> members = {{"output", "o.mp4"}};
        if (c.expected) members.push_back({"expected_frames", *c.expected});
        RunResult result = run_render(
            manifest_text("r", {clip("c", "src.mov", frames(0, 8))}, std::move(members)),
            dir.path(), encoder_bin, prober_bin);
        EXPECT_EQ(result.code, 3) << c.message << "\n" << result.describe();
        EXPECT_EQ(render_lines(result), Lines{qc_error(3, 0, c.message)});
        EXPECT_EQ(read_file(dir.file("o.mp4")), "OLD");
        EXPECT_FALSE(file_exists(temp));
    }
}

TEST_F(PublicationStandIns, PathsThatNameAnInputStopBeforeAnyChild) {
    using Prepare = std::function<bool(const TempDir&)>;
    struct Case {
        std::string name;
        std::string output;
        std::string source;
        std::string subtitles;
        Prepare prepare;  // false: cannot be made here
        std::string message;
    };
    auto nothing = [](const TempDir&) { return true; };
    auto kept_file = [](const TempDir& d) { return !d.write("o.mp4.tmp-r.mp4", "KEPT").empty(); };
    const std::vector<Case> cases = {
        {"output is the source", "src.mov", "src.mov", "s.srt", nothing,
         "输出路径 src.mov 与镜头 c 的源文件是同一文件，未开始渲染"},
        {"output is a hard link of the source", "o.mp4", "src.mov", "s.srt",
         [](const TempDir& d) { return link(d.file("src.mov").c_str(), d.file("o.mp4").c_str()) == 0; },
         "输出路径 o.mp4 与镜头 c 的源文件是同一文件，未开始渲染"},
        {"output is a symbolic link to the source", "o.mp4", "src.mov", "s.srt",
         [](const TempDir& d) { return symlink("src.mov", d.file("o.mp4").c_str()) == 0; },
         "输出路径 o.mp4 与镜头 c 的源文件是同一文件，未开始渲染"},
        {"output is the subtitle file", "s.srt", "src.mov", "s.srt", nothing,
         "输出路径 s.srt 与字幕文件是同一文件，未开始渲染"},
        {"temporary path is the source", "o.mp4", "o.mp4.tmp-r.mp4", "s.srt", kept_file,
         "临时路径 o.mp4.tmp-r.mp4 与镜头 c 的源文件是同一文件，未开始渲染"},
        {"temporary path is the subtitle file", "o.mp4", "src.mov", "o.mp4.tmp-r.mp4", kept_file,
         "临时路径 o.mp4.tmp-r.mp4 与字幕文件是同一文件，未开始渲染"},
        {"output is a FIFO", "o.mp4", "src.mov", "s.srt",
         [](const TempDir& d) { return mkfifo(d.file("o.mp4").c_str(), 0644) == 0; },
         "输出路径 o.mp4 已存在且不是普通文件或符号链接，未开始渲染"},
        {"output is a character device", "o.mp4", "src.mov", "s.srt",
         [](const TempDir& d) {
             return mknod(d.file("o.mp4").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
         },
         "输出路径 o.mp4 已存在且不是普通文件或符号链接，未开始渲染"},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        fresh.write("src.mov", "SOURCE");
        fresh.write("s.srt", "SUBTITLES");
        if (!c.prepare(fresh)) {
            std::printf("skipped \"%s\": cannot be made here\n", c.name.c_str());
            continue;
        }
        const Lines before = list_dir(fresh.path());
        std::remove(calls_log.c_str());
        RunResult result = run_render(
            manifest_text("r", {clip("c", c.source, frames(0, 8))},
                          {{"output", c.output}, {"subtitles", c.subtitles}}),
            fresh.path(), encoder_bin, prober_bin);
        EXPECT_EQ(result.code, 3) << c.name << "\n" << result.describe();
        EXPECT_EQ(render_lines(result), Lines{error_line("r", 3, "PUBLISH_FAILED", c.message)})
            << c.name;
        EXPECT_EQ(calls(), Lines{}) << c.name << ": no child may start";
        EXPECT_EQ(list_dir(fresh.path()), before) << c.name;
        EXPECT_EQ(read_file(fresh.file("src.mov")), "SOURCE") << c.name;
        EXPECT_EQ(read_file(fresh.file("s.srt")), "SUBTITLES") << c.name;
        if (file_exists(fresh.file("o.mp4.tmp-r.mp4"))) {
            EXPECT_EQ(read_file(fresh.file("o.mp4.tmp-r.mp4")), "KEPT") << c.name;
        }
    }
}

}  // namespace
}  // namespace teska::render
