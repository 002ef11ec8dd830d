// Source and subtitle paths that the encoder would read as something other
// than the file they name (a URL, another protocol, a numbered sequence, a
// name with its white space trimmed), rendered with the real encoder: each
// case has a decoy where the misreading would lead, and the published
// picture shows which file was read.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "render/render_test_support.h"

namespace teska::render {
namespace {

using namespace test;

constexpr std::uint64_t WIDTH = 160;
constexpr std::uint64_t HEIGHT = 120;

// A cue over the whole render, and one long after it (a decoy that shows nothing).
const std::string VISIBLE_CUE = "1\n00:00:00,000 --> 00:00:10,000\nHELLO WORLD\n";
const std::string LATE_CUE = "1\n01:00:00,000 --> 01:00:01,000\nDECOY\n";

// The brightest byte of the picture's bottom quarter (where subtitles go),
// as grey levels.
int brightest_bottom(const std::string& path) {
    std::string grey =
        run_tool(REAL_FFMPEG, {"-v", "error", "-ss", "0.2", "-i", path, "-frames:v", "1", "-vf",
                               "crop=iw:ih/4:0:ih*3/4", "-f", "rawvideo", "-pix_fmt", "gray", "-"})
            .out;
    int max = -1;
    for (char c : grey) max = std::max(max, static_cast<int>(static_cast<unsigned char>(c)));
    return max;
}

// The RGB of the first picture's centre pixel.
std::vector<int> centre_rgb(const std::string& path) {
    std::string rgb =
        run_tool(REAL_FFMPEG, {"-v", "error", "-i", path, "-frames:v", "1", "-vf", "crop=2:2", "-f",
                               "rawvideo", "-pix_fmt", "rgb24", "-"})
            .out;
    if (rgb.size() < 3) return {};
    return {static_cast<unsigned char>(rgb[0]), static_cast<unsigned char>(rgb[1]),
            static_cast<unsigned char>(rgb[2])};
}

bool is_red(const std::vector<int>& rgb) {
    return rgb.size() == 3 && rgb[0] > 180 && rgb[1] < 70 && rgb[2] < 70;
}
bool is_blue(const std::vector<int>& rgb) {
    return rgb.size() == 3 && rgb[2] > 180 && rgb[0] < 70 && rgb[1] < 70;
}

// A TCP listener on 127.0.0.1 that counts the connections it is offered and
// answers each with a 404, so that a fetch fails at once instead of hanging.
class Listener {
  public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_; }

  private:
    void serve() {
        // At most a few connections, each answered at once; stops with the test.
        while (!stop_ && connections_ < 8) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) continue;
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections_;
            const char reply[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            (void)!write(client, reply, sizeof reply - 1);
            close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

class HostilePaths : public RealToolsTest<HostilePaths> {
  public:
    // One-second clips: red and blue pictures as MP4 and as PNG.
    static std::string make_media(const TempDir& into) {
        for (const std::string colour : {"red", "blue"}) {
            std::string picture = "color=c=" + colour + ":s=160x120:r=25:d=1";
            RunResult mp4 = run_tool(
                REAL_FFMPEG, {"-v", "error", "-f", "lavfi", "-i", picture, "-c:v", "libx264",
                              "-preset", "ultrafast", into.file(colour + ".mp4")});
            if (mp4.code != 0) return mp4.describe();
            RunResult png = run_tool(REAL_FFMPEG, {"-v", "error", "-f", "lavfi", "-i", picture,
                                                   "-frames:v", "1", into.file(colour + ".png")});
            if (png.code != 0) return png.describe();
        }
        return "";
    }

  protected:
    // Copies a made file to `name` under the case directory (creating the
    // directories on the way) without any tool reading the name.
    void place(const std::string& made, const std::string& name) {
        std::filesystem::path target = std::filesystem::path(dir.path()) / name;
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(media->file(made), target,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // A render of one source (or a placeholder) with optional subtitles, run
    // in the case directory so that relative names are resolved there.
    RunResult render(std::optional<std::string> source, std::optional<std::string> subtitles) {
        Array clips;
        if (source) {
            clips.push_back(clip("a", *source, frames(0, 10)));
        } else {
            clips.push_back(placeholder("gap", 10));
        }
        std::vector<json::Member> members = {
            {"profile", profile(WIDTH, HEIGHT, 25, 1)}, {"preview", true}, {"output", output}};
        if (subtitles) members.push_back({"subtitles", *subtitles});
        return run_render(manifest_text("r", std::move(clips), std::move(members)), dir.path(),
                          REAL_FFMPEG, REAL_FFPROBE);
    }

    static void expect_done(const RunResult& result, const std::string& what) {
        EXPECT_EQ(result.code, 0) << what << "\n" << result.describe();
        Lines lines = render_lines(result);
        ASSERT_FALSE(lines.empty()) << what;
        EXPECT_NE(lines.back().find("\"type\":\"done\""), std::string::npos) << what << "\n"
                                                                             << result.describe();
    }

    TempDir dir;
    std::string output = dir.file("out.mp4");
};

TEST_F(HostilePaths, SubtitleUrlNamesALocalFileAndIsNeverFetched) {
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    const std::string name = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x.srt";
    // The same name read as a path: directories "http:" and "127.0.0.1:PORT".
    dir.write("http:/127.0.0.1:" + std::to_string(listener.port()) + "/x.srt", VISIBLE_CUE);

    RunResult result = render(std::nullopt, name);
    expect_done(result, name);
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_GT(brightest_bottom(output), 128);
}

// Each name is a file with a visible cue; where a misreading would lead
// there is a decoy that shows nothing.
TEST_F(HostilePaths, SubtitleNamesMeanExactlyTheirFile) {
    struct Case {
        std::string name;
        std::string decoy;  // what the name would be misread as; "" for none
    };
    const std::vector<Case> cases = {
        {" s.srt", "s.srt"},     {"s.srt ", "s.srt"},
        {"\ts.srt", "s.srt"},    {"  two lead.srt", "two lead.srt"},
        {"file:s.srt", "s.srt"}, {"c:d.srt", ""},
        {"data:,x.srt", ""},     {"subfile,/start/0/end/0//:s.srt", "s.srt"},
    };
    for (const Case& c : cases) {
        TempDir case_dir;
        std::string case_output = case_dir.file("out.mp4");
        case_dir.write(c.name, VISIBLE_CUE);
        if (!c.decoy.empty()) case_dir.write(c.decoy, LATE_CUE);
        std::string manifest = manifest_text("r", {placeholder("gap", 10)},
                                             {{"profile", profile(WIDTH, HEIGHT, 25, 1)},
                                              {"preview", true},
                                              {"subtitles", c.name},
                                              {"output", case_output}});
        RunResult result = run_render(manifest, case_dir.path(), REAL_FFMPEG, REAL_FFPROBE);
        expect_done(result, "[" + c.name + "]");
        EXPECT_GT(brightest_bottom(case_output), 128) << "[" << c.name << "]";
    }
}

TEST_F(HostilePaths, SubfileLikeSourceIsReadAsTheFileItNames) {
    const std::string name = "subfile,/start/0/end/0//:x.mp4";
    place("red.mp4", name);
    place("blue.mp4", "x.mp4");  // what the subfile protocol would read

    RunResult result = render(name, std::nullopt);
    expect_done(result, name);
    EXPECT_TRUE(is_red(centre_rgb(output))) << result.describe();
}

TEST_F(HostilePaths, NumberedImageNameIsReadAsTheOneFile) {
    for (const std::string name : {"img%d.png", "shot%03d.PNG"}) {
        TempDir case_dir;
        std::filesystem::path target = std::filesystem::path(case_dir.path()) / name;
        std::filesystem::copy_file(media->file("blue.png"), target);
        // What the image reader would read as frames 1 of the sequence.
        std::filesystem::copy_file(media->file("red.png"), case_dir.file("img1.png"));
        std::filesystem::copy_file(media->file("red.png"), case_dir.file("shot001.PNG"));
        std::string case_output = case_dir.file("out.mp4");
        std::string manifest =
            manifest_text("r", {clip("a", name, frames(0, 10))},
                          {{"profile", profile(WIDTH, HEIGHT, 25, 1)}, {"output", case_output}});
        RunResult result = run_render(manifest, case_dir.path(), REAL_FFMPEG, REAL_FFPROBE);
        expect_done(result, name);
        EXPECT_TRUE(is_blue(centre_rgb(case_output))) << name << "\n" << result.describe();
    }
}

}  // namespace
}  // namespace teska::render
