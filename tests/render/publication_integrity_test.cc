// What a render may touch on disk when the host, another attempt or the
// disk itself works against it: a second attempt of the same render, things
// planted at the temporary path, a temporary file swapped during the encode,
// a result without video, output and temporary paths that name an input.
// Every case checks the one terminal event and what is left on disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

// Upper limit on the wait for the first attempt's progress, not a fixed delay.
constexpr auto PATIENCE = std::chrono::seconds(60);

// Tests compare whole lines, so the keys must stay in this alphabetical order. The message goes in
// unescaped and must not contain quotes or backslashes. Attempt 1 and render id r are fixed, which
// ties the helper to manifests made with "r".
std::string qc_error(std::uint64_t seq, std::uint64_t frames, const std::string& message) {
    return R"({"attempt":1,"code":"QC_FRAME_MISMATCH","frames":)" + std::to_string(frames) +
           R"(,"message":")" + message + R"(","render_id":"r","seq":)" + std::to_string(seq) +
           R"(,"type":"error"})";
}

// lstat looks at the link itself, so a dangling link counts too, where stat would fail on it. A
// missing path gives false.
bool is_symlink(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Runs renders with shell scripts as encoder and prober. Both scripts append their name to
// calls_log, which lets a test prove that no child was started.
class PublicationStandIns : public ::testing::Test {
  protected:
    // Must be declared before calls_log and temp, whose initializers call dir.file().
    TempDir dir;
    std::string calls_log = dir.file("calls.log");
    std::string encoder_bin;
    std::string prober_bin;
    // The temporary path for output o.mp4 and render id r: the output name, then .tmp-, the id and
    // .mp4. A test that used another output or id would not find its file here.
    std::string temp = dir.file("o.mp4.tmp-r.mp4");

    void SetUp() override {
        dir.write("src.mov", "SOURCE");
        dir.write("s.srt", "SUBTITLES");
        // Writes through whatever the path names, as the encoder's -y does; a
        // FIFO would block it for good, so it gives up on one.
        set_encoder("[ -p \"$last\" ] && exit 9\nprintf 'NEW' > \"$last\"");
        // 8 matches both the window frames(0, 8) and the expected_frames that run() adds, so the
        // frame check passes unless a test changes the script.
        set_prober("echo 8");
    }

    // `then` runs with $last holding the last argument (the temporary file).
    void set_encoder(const std::string& then) {
        // The loop walks the script's arguments and leaves the final one in $last. The log line
        // comes first, so a start is recorded even when the body fails.
        encoder_bin = dir.write_script(
            "encoder", "echo encoder >> '" + calls_log + "'\nfor a; do last=$a; done\n" + then);
    }
    void set_prober(const std::string& count_body) {
        // The spaces around $* let the pattern match -count_frames only as a whole argument. Count
        // queries run count_body; other queries print the word audio.
        prober_bin = dir.write_script("prober", "echo prober >> '" + calls_log +
                                                    "'\ncase \" $* \" in *' -count_frames '*) " +
                                                    count_body + ";; *) echo audio;; esac");
    }

    RunResult run(std::vector<json::Member> members, const std::string& source = "src.mov") {
        // Dropping the log first makes calls() report this run alone.
        std::remove(calls_log.c_str());
        // Added to every manifest built here, so a test that needs another count, or none, has to
        // call run_render itself.
        members.push_back({"expected_frames", 8});
        return run_render(manifest_text("r", {clip("c", source, frames(0, 8))}, members),
                          dir.path(), encoder_bin, prober_bin);
    }

    Lines calls() const {
        // The log exists only once a child has started, so a missing file means no calls.
        return file_exists(calls_log) ? split_lines(read_file(calls_log)) : Lines{};
    }
};

TEST_F(PublicationStandIns, WhateverStandsAtTheTemporaryPathIsReplacedNotFollowed) {
    struct Case {
        std::string name;
        std::function<bool()> plant;  // false: cannot be planted here
    };
    // The content is a marker: if the encoder's bytes went through a symbolic or hard link, TARGET
    // would be gone.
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
        // Clears the output of the case before, so that NEW found below was published by this run.
        // On the first pass there is nothing to remove and the result is ignored.
        std::remove(dir.file("o.mp4").c_str());
        // Making a device node needs privileges, and a file system may lack some kinds of node, so
        // a case that cannot be set up is skipped, not failed.
        if (!c.plant()) {
            std::printf("skipped \"%s\": cannot be made here\n", c.name.c_str());
            continue;
        }
        RunResult result = run({{"output", "o.mp4"}});
        EXPECT_EQ(result.code, 0) << c.name << "\n" << result.describe();
        EXPECT_EQ(render_lines(result), Lines{done_line("r", 3, "o.mp4", 8, 8)}) << c.name;
        EXPECT_EQ(read_file(target), "TARGET") << c.name;
        // The script's redirection would create this file if the dangling link were still in place
        // when the encoder ran.
        EXPECT_FALSE(file_exists(dangling)) << c.name;
        // Renaming a link left at the temporary path would make the output itself a link.
        EXPECT_FALSE(is_symlink(dir.file("o.mp4"))) << c.name;
        EXPECT_EQ(read_file(dir.file("o.mp4")), "NEW") << c.name;
        // The second check catches a leftover dangling link, which a test that follows links would
        // report as missing.
        EXPECT_FALSE(file_exists(temp) || is_symlink(temp)) << c.name;
    }
}

TEST_F(PublicationStandIns, ATemporaryPathThatCannotBeClearedStopsBeforeAnyChild) {
    // A file inside makes the temporary path a directory that is not empty, which neither unlink
    // nor rmdir can remove.
    dir.write("o.mp4.tmp-r.mp4/inside", "a directory at the temporary path");
    RunResult result = run({{"output", "o.mp4"}});
    EXPECT_EQ(result.code, 3) << result.describe();
    EXPECT_EQ(render_lines(result),
              Lines{error_line("r", 3, "PUBLISH_FAILED",
                               "临时路径 o.mp4.tmp-r.mp4 上已有不属于本次渲染的文件且无法移除：Is "
                               "a directory (os error 21)")});
    EXPECT_EQ(calls(), Lines{}) << "no child may start";
    // The directory and its content must outlive the refusal.
    EXPECT_EQ(list_dir(temp), Lines{"inside"});
    EXPECT_FALSE(file_exists(dir.file("o.mp4")));
}

TEST_F(PublicationStandIns, ATemporaryFileSwappedDuringTheEncodeIsNotPublished) {
    // The encoder writes through what it was handed; someone else acts on
    // the temporary path by its name meanwhile.
    const std::string t = "T='" + temp + "'; ";
    // After mv, the path names a different file from the one the encoder wrote. After ln it is
    // still the same file, but with two links, so comparing identity alone would miss the second
    // case.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"renamed away and replaced",
         t + "printf 'NEW' > \"$last\"; mv \"$T\" \"$T.moved\"; printf 'EVIL' > \"$T\""},
        {"given a second name", t + "printf 'NEW' > \"$last\"; ln \"$T\" \"$T.moved\""},
    };
    for (const auto& [name, body] : cases) {
        // Written anew for each case, so finding OLD afterwards shows that this run did not
        // publish.
        dir.write("o.mp4", "OLD");
        set_encoder(body);
        RunResult result = run({{"output", "o.mp4"}});
        EXPECT_EQ(result.code, 3) << name << "\n" << result.describe();
        EXPECT_EQ(render_lines(result),
                  Lines{error_line("r", 3, "PUBLISH_FAILED",
                                   "临时文件 o.mp4.tmp-r.mp4 已被替换或另有链接，未发布")})
            << name;
        EXPECT_EQ(read_file(dir.file("o.mp4")), "OLD") << name;
        // The encoder's bytes must be in the moved or linked file, which proves that the swap
        // really took place.
        EXPECT_EQ(read_file(temp + ".moved"), "NEW") << name;
        std::remove(temp.c_str());
        // Both names must be free again, or the next case's ln would fail on an existing .moved
        // file.
        std::remove((temp + ".moved").c_str());
    }
    // The planted file is not ours: it stays.
    set_encoder(t + "printf 'NEW' > \"$last\"; mv \"$T\" \"$T.moved\"; printf 'EVIL' > \"$T\"");
    (void)run({{"output", "o.mp4"}});
    EXPECT_EQ(read_file(temp), "EVIL");
}

TEST_F(PublicationStandIns, AProberThatPrintsNothingReadNoVideoFrame) {
    struct Case {
        std::optional<std::uint64_t> expected;
        std::string message;
    };
    // With 120 expected, the message reports a mismatch. With 0 expected, the counts would agree,
    // 0 against 0, yet the render must still fail, with the same message as when no count is
    // given.
    const std::vector<Case> cases = {
        {120, "质检帧数 0 与期望 120 不符，未发布"},
        {std::nullopt, "质检未读到任何视频帧，未发布"},
        {0, "质检未读到任何视频帧，未发布"},
    };
    // Exit status 0 with no output: the count is taken as 0 frames, so the failure is reported as
    // a frame mismatch, not as a broken prober.
    set_prober("exit 0");
    for (const auto& c : cases) {
        dir.write("o.mp4", "OLD");
        std::vector<json::Member> members = {{"output", "o.mp4"}};
        if (c.expected) members.push_back({"expected_frames", *c.expected});
        RunResult result =
            run_render(manifest_text("r", {clip("c", "src.mov", frames(0, 8))}, std::move(members)),
                       dir.path(), encoder_bin, prober_bin);
        EXPECT_EQ(result.code, 3) << c.message << "\n" << result.describe();
        EXPECT_EQ(render_lines(result), Lines{qc_error(3, 0, c.message)});
        EXPECT_EQ(read_file(dir.file("o.mp4")), "OLD");
        // A refused result must not leave its temporary file behind.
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
    // Puts a file at the temporary path for the cases where the manifest names that path as an
    // input. Clearing the path as a leftover would destroy the user's input.
    auto kept_file = [](const TempDir& d) { return !d.write("o.mp4.tmp-r.mp4", "KEPT").empty(); };
    // The hard link and symbolic link rows have names that differ from the source, so comparing
    // path strings would not catch them. The FIFO and device rows are refused for their file type,
    // not for matching an input.
    const std::vector<Case> cases = {
        {"output is the source", "src.mov", "src.mov", "s.srt", nothing,
         "输出路径 src.mov 与镜头 c 的源文件是同一文件，未开始渲染"},
        {"output is a hard link of the source", "o.mp4", "src.mov", "s.srt",
         [](const TempDir& d) {
             return link(d.file("src.mov").c_str(), d.file("o.mp4").c_str()) == 0;
         },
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
        // A new directory for each case keeps the listing free of the scripts and the log, which
        // stay in the fixture's own directory.
        TempDir fresh;
        fresh.write("src.mov", "SOURCE");
        fresh.write("s.srt", "SUBTITLES");
        if (!c.prepare(fresh)) {
            std::printf("skipped \"%s\": cannot be made here\n", c.name.c_str());
            continue;
        }
        // Taken after prepare, so the planted file or link belongs to the state that must survive.
        const Lines before = list_dir(fresh.path());
        // run() is bypassed here, so the log has to be cleared by hand.
        std::remove(calls_log.c_str());
        RunResult result =
            run_render(manifest_text("r", {clip("c", c.source, frames(0, 8))},
                                     {{"output", c.output}, {"subtitles", c.subtitles}}),
                       fresh.path(), encoder_bin, prober_bin);
        EXPECT_EQ(result.code, 3) << c.name << "\n" << result.describe();
        EXPECT_EQ(render_lines(result), Lines{error_line("r", 3, "PUBLISH_FAILED", c.message)})
            << c.name;
        EXPECT_EQ(calls(), Lines{}) << c.name << ": no child may start";
        EXPECT_EQ(list_dir(fresh.path()), before) << c.name;
        EXPECT_EQ(read_file(fresh.file("src.mov")), "SOURCE") << c.name;
        EXPECT_EQ(read_file(fresh.file("s.srt")), "SUBTITLES") << c.name;
        // Holds for the kept_file rows; in the others the listing comparison already shows that no
        // temporary file appeared.
        if (file_exists(fresh.file("o.mp4.tmp-r.mp4"))) {
            EXPECT_EQ(read_file(fresh.file("o.mp4.tmp-r.mp4")), "KEPT") << c.name;
        }
    }
}

class PublicationRealTools : public RealToolsTest<PublicationRealTools> {
  public:
    // 4 s of picture and tone (100 frames at 25 a second), and 2 s of noise
    // that no encoder can make small.
    static std::string make_media(const TempDir& into) {
        // An empty string means success; anything else is the text of the failure.
        if (auto failed = make_picture_and_tone(into.file("four.mp4"), "160x120", 4);
            !failed.empty()) {
            return failed;
        }
        // Random brightness with -qp 0, which is lossless in x264, gives a large file. 25 frames a
        // second for 2 s makes the 50 frames that the full-disk test asks for.
        RunResult made =
            run_tool(REAL_FFMPEG,
                     {"-v", "error", "-f", "lavfi", "-i",
                      "nullsrc=size=320x240:rate=25:duration=2,geq=random(1)*255:128:128", "-c:v",
                      "libx264", "-preset", "ultrafast", "-qp", "0", into.file("noise.mp4")});
        return made.code == 0 ? "" : made.describe();
    }

  protected:
    void SetUp() override {
        RealToolsTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so without
        // this check the next line could use media that was never made.
        if (IsSkipped() || HasFatalFailure()) return;
        // Each test gets its own copy, so it cannot harm the shared media, and four.mp4 shows up
        // in listings of dir.
        source = dir.write("four.mp4", read_file(media->file("four.mp4")));
    }

    std::string manifest(const Value& window, std::optional<std::uint64_t> expected,
                         const std::string& output, Value fps = Value(Array{25u, 1u})) const {
        Object p;
        p.insert("width", 160);
        p.insert("height", 120);
        p.insert("fps", std::move(fps));
        std::vector<json::Member> members = {{"profile", Value(std::move(p))}, {"output", output}};
        // Left out of the manifest when empty, which differs from asking for 0 frames.
        if (expected) members.push_back({"expected_frames", *expected});
        return manifest_text("r", {clip("a", source, window)}, std::move(members));
    }

    // Counts the frames by decoding the first video stream, independently of what the render
    // reported. A failed run or anything but one line gives nullopt.
    std::optional<std::uint64_t> frames_of(const std::string& path) const {
        RunResult counted = run_tool(
            REAL_FFPROBE, {"-v", "error", "-select_streams", "v:0", "-count_frames",
                           "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
        if (counted.code != 0 || counted.out_lines().size() != 1) return std::nullopt;
        return std::stoull(counted.out_lines()[0]);
    }

    TempDir dir;
    std::string source;
};

TEST_F(PublicationRealTools, ASecondAttemptLeavesTheLiveOnesFileAlone) {
    // The first attempt encodes at the source's own pace (4 s); the second
    // starts while it does.
    std::string slow =
        dir.write_script("slow-ffmpeg", AT_INPUT_PACE + "exec " + REAL_FFMPEG + " \"$@\"");
    std::string second_log = dir.file("second-encoder.log");
    // Works as a normal encoder but leaves a log behind, so the missing log later proves that the
    // second attempt never reached its encoder.
    std::string recording =
        dir.write_script("recording-ffmpeg",
                         "echo started >> '" + second_log + "'\nexec " + REAL_FFMPEG + " \"$@\"");
    // A directory of its own, because dir also holds the scripts, the manifest and the logs, and
    // the last check lists what the render left.
    std::string output = dir.file("out/o.mp4");
    dir.write("out/o.mp4", "EARLIER");
    std::string text = manifest(frames(0, 100), 100, output);
    std::string events = dir.file("first.events");
    int first_out = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(first_out, 0);
    BackgroundWorker first(dir.write("manifest.json", text), first_out, dir.path(), slow,
                           REAL_FFPROBE);
    // The test reads the events through the path, so it does not need its own descriptor.
    close(first_out);
    // Progress shows that the first attempt is already encoding. Without this wait the second
    // could start first and take the temporary file itself.
    ASSERT_TRUE(wait_until([&] { return has_render_progress(read_file(events)); }, PATIENCE))
        << read_file(events);

    // The same manifest text means the same render id and output, and so the same temporary path.
    RunResult second = run_render(text, dir.path(), recording, REAL_FFPROBE);
    EXPECT_EQ(second.code, 3) << second.describe();
    EXPECT_EQ(render_lines(second),
              Lines{error_line("r", 3, "RENDER_IN_PROGRESS",
                               "临时文件 " + output +
                                   ".tmp-r.mp4 正由另一个仍在运行的渲染尝试使用，未开始编码")});
    EXPECT_FALSE(file_exists(second_log)) << "the second attempt started an encoder";
    EXPECT_EQ(read_file(output), "EARLIER");

    Exit ended = first.wait();
    EXPECT_EQ(ended.code, 0) << read_file(events);
    Lines lines = split_lines(read_file(events));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(R"("frames":100,"frames_total":100)"), std::string::npos)
        << lines.back();
    EXPECT_EQ(frames_of(output), 100u);
    // The temporary file was renamed or removed, and the refused attempt left nothing of its own.
    EXPECT_EQ(list_dir(dir.file("out")), Lines{"o.mp4"});
}

TEST_F(PublicationRealTools, AResultWithoutVideoIsNotPublished) {
    struct Case {
        std::string name;
        Value window;
        std::optional<std::uint64_t> expected;
        Value fps;
        std::string message;
    };
    // The source has 100 frames, so a window from 200 to 225 selects none. The last row has a
    // valid window but a rate of 24/0.
    const std::vector<Case> cases = {
        {"window past the end, frames expected", frames(200, 225), 25, Value(Array{25u, 1u}),
         "质检帧数 0 与期望 25 不符，未发布"},
        {"window past the end", frames(200, 225), std::nullopt, Value(Array{25u, 1u}),
         "质检未读到任何视频帧，未发布"},
        {"a frame rate over zero", frames(0, 24), std::nullopt, Value(Array{24u, 0u}),
         "质检未读到任何视频帧，未发布"},
    };
    std::string output = dir.file("o.mp4");
    for (const auto& c : cases) {
        dir.write("o.mp4", "EARLIER");
        RunResult result = run_render(manifest(c.window, c.expected, output, c.fps), dir.path(),
                                      REAL_FFMPEG, REAL_FFPROBE);
        EXPECT_EQ(result.code, 3) << c.name << "\n" << result.describe();
        Lines lines = render_lines(result);
        ASSERT_FALSE(lines.empty()) << c.name;
        // The sequence number follows the number of lines: one line gives 1 + 2 = 3, as in the
        // scripted tests, and each progress line before the error raises it by one.
        EXPECT_EQ(lines.back(), qc_error(lines.size() + 2, 0, c.message)) << c.name;
        EXPECT_EQ(read_file(output), "EARLIER") << c.name;
        EXPECT_EQ(list_dir(dir.path()), (Lines{"four.mp4", "o.mp4"})) << c.name;
    }
}

TEST_F(PublicationRealTools, AFullDiskKeepsTheEarlierOutput) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    std::string noise = dir.write("noise.mp4", read_file(media->file("noise.mp4")));
    auto noise_manifest = [&](const std::string& output) {
        return manifest_text(
            "r", {clip("n", noise, frames(0, 50))},
            {{"profile", profile(320, 240, 25, 1)}, {"expected_frames", 50}, {"output", output}});
    };
    // The same render on a roomy disk gives the size of the whole result.
    RunResult roomy =
        run_render(noise_manifest(dir.file("roomy.mp4")), dir.path(), REAL_FFMPEG, REAL_FFPROBE);
    ASSERT_EQ(roomy.code, 0) << roomy.describe();
    struct stat whole;
    ASSERT_EQ(stat(dir.file("roomy.mp4").c_str(), &whole), 0);

    std::string small = dir.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Unmounts on each way out, including a failed ASSERT, and before the fixture's dir is
    // destroyed. MNT_DETACH lets it work even while something still uses the mount.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    std::string output = small + "/o.mp4";
    std::string earlier = read_file(source);  // a good file of an earlier render
    // Has to follow the mount: a file written earlier would be hidden beneath the tmpfs.
    dir.write("small/o.mp4", earlier);
    // Room for the picture data but not for the index written last, so the
    // encoder's trailer fails and it still exits 0.
    struct statvfs room;
    ASSERT_EQ(statvfs(small.c_str(), &room), 0);
    const off_t available = static_cast<off_t>(room.f_bavail * room.f_frsize);
    // Rounds down to whole 4096-byte pages and takes off two more. For 1000000 bytes that is (244
    // - 2) * 4096 = 991232, which is 8768 bytes short; the gap is always between 8192 and 12287
    // bytes.
    const off_t left = (whole.st_size / 4096 - 2) * 4096;
    int ballast = open((small + "/ballast").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(ballast, 0);
    // Reserves real blocks, where merely setting the length would leave a sparse file and the
    // space free. It returns the error number itself, so 0 is success.
    ASSERT_EQ(posix_fallocate(ballast, 0, available - left), 0);
    close(ballast);

    RunResult result = run_render(noise_manifest(output), dir.path(), REAL_FFMPEG, REAL_FFPROBE);
    EXPECT_EQ(result.code, 3) << result.describe();
    Lines lines = render_lines(result);
    ASSERT_FALSE(lines.empty());
    // The encoder's exit status cannot reveal the damage, so the frame count has to: without its
    // index the file yields 0 frames against 50.
    EXPECT_EQ(lines.back(), qc_error(lines.size() + 2, 0, "质检帧数 0 与期望 50 不符，未发布"))
        << result.describe();
    // A plain comparison keeps a failure from printing two whole video files.
    EXPECT_TRUE(read_file(output) == earlier) << "the earlier output was replaced";
    EXPECT_EQ(list_dir(small), (Lines{"ballast", "o.mp4"}));
}

}  // namespace
}  // namespace teska::render
