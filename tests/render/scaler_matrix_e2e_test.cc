// The scaler's BT.709 matrix, with the real encoder and prober: a source the
// prober names YUV is chained without it and decodes to the very pictures
// the chain with it gives (scaled or not, full range, 10-bit 4:2:2, pixels
// not square); any other source keeps it.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "render/clip_probes.h"
#include "render/command_pieces.h"
#include "render/media_measure.h"
#include "render/render_test_support.h"
#include "support/harness.h"

namespace teska::render {
namespace {

using namespace test;

struct Source {
    std::string name;
    std::vector<std::string> make;  // the encoder's arguments before the file name
    bool yuv;                       // the plan takes it as YUV
};

std::vector<std::string> moving(const std::string& size, std::vector<std::string> codec) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=25:d=1"};
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
}

const std::vector<Source>& sources() {
    static const std::vector<Source> table = {
        {"scaled.mp4", moving("96x64", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}), true},
        {"as_is.mp4", moving("64x48", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}), true},
        {"full.mov", moving("96x64", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "mov"}), true},
        {"ten_bit.mov", moving("96x64", {"-c:v", "prores_ks", "-f", "mov"}), true},
        {"wide_pixels.mp4",
         moving("72x64", {"-vf", "setsar=4/3", "-c:v", "libx264", "-pix_fmt", "yuv420p"}), true},
        {"rgb.mov", moving("96x64", {"-c:v", "png", "-pix_fmt", "rgb24", "-f", "mov"}), false},
    };
    return table;
}

class ScalerMatrixRealTools : public RealToolsTest<ScalerMatrixRealTools> {
  public:
    static std::string make_media(const TempDir& into) {
        for (const Source& source : sources()) {
            std::vector<std::string> args = source.make;
            args.push_back(into.file(source.name));
            if (std::string failed = make_file(args); !failed.empty()) return failed;
        }
        return "";
    }

  protected:
    // The source's clip as the worker plans it from the real prober's answer.
    static ClipPlan probed(const std::string& path, const RenderProfile& profile) {
        manifest::Clip clip{"c", std::nullopt, path, std::array<std::uint64_t, 2>{2, 20},
                            std::nullopt};
        std::optional<std::string> report;
        if (auto probe = clip_probe_command(clip)) {
            report = run_tool(REAL_FFPROBE, probe->args).out;
        }
        return plan_probed_clip(clip, 0, profile, report);
    }

    // The clip's picture chain decoded to one checksum line per frame.
    static std::string frames(const std::string& path, const RenderProfile& profile,
                              const ClipPlan& plan) {
        return run_tool(REAL_FFMPEG, {"-v", "error", "-i", path, "-filter_complex",
                                      video_chain(profile, plan, 0), "-map", "[v0]", "-fps_mode",
                                      "vfr", "-f", "framemd5", "-"})
            .out;
    }
};

TEST_F(ScalerMatrixRealTools, YuvSourcesGiveTheSamePicturesWithoutTheMatrix) {
    RenderProfile profile;
    profile.width = 64;
    profile.height = 48;
    profile.fps_num = 25;
    profile.fps_den = 1;
    for (const Source& source : sources()) {
        const std::string path = media->file(source.name);
        ClipPlan plan = probed(path, profile);
        EXPECT_EQ(plan.yuv_picture, source.yuv) << source.name;
        const bool named = video_chain(profile, plan, 0).find("color_matrix") != std::string::npos;
        EXPECT_EQ(named, !source.yuv) << source.name;
        ClipPlan other = plan;
        other.yuv_picture = !plan.yuv_picture;
        std::string probed_frames = frames(path, profile, plan);
        std::size_t pictures = 0;
        for (const std::string& line : split_lines(probed_frames))
            pictures += line.starts_with("0,");
        EXPECT_EQ(pictures, 18U) << source.name << "\n" << probed_frames;
        if (source.yuv) {
            EXPECT_EQ(probed_frames, frames(path, profile, other)) << source.name;
        } else {
            // Where the matrix is kept, it matters: RGB without it is converted
            // by another one.
            EXPECT_NE(probed_frames, frames(path, profile, other)) << source.name;
        }
    }
}

}  // namespace
}  // namespace teska::render
