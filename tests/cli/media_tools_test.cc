#include "cli/media_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace teska::cli {
namespace {

constexpr const char* TOOL_VARIABLES[] = {"TESKA_FFMPEG_BIN", "FFMPEG_BIN", "TESKA_FFPROBE_BIN",
                                          "FFPROBE_BIN"};

// Sets the four tool variables for one case (nullopt: absent) and puts the
// test process's own values back afterwards.
class ToolEnvironment {
  public:
    ToolEnvironment() {
        for (const char* name : TOOL_VARIABLES) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~ToolEnvironment() {
        for (std::size_t i = 0; i < saved_.size(); ++i) set(TOOL_VARIABLES[i], saved_[i]);
    }
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

  private:
    std::vector<std::optional<std::string>> saved_;
};

struct LookupCase {
    const char* name;
    // TESKA_FFMPEG_BIN, FFMPEG_BIN, TESKA_FFPROBE_BIN, FFPROBE_BIN
    std::optional<std::string> values[4];
    std::string encoder;
    std::string prober;
};

TEST(MediaToolsTest, LookupOrderPerTool) {
    const std::string not_utf8 = "/opt/\xff/ffmpeg";
    const LookupCase cases[] = {
        {"nothing set: the bare names", {}, "ffmpeg", "ffprobe"},
        {"second variables only",
         {std::nullopt, "/b/ffmpeg", std::nullopt, "/b/ffprobe"},
         "/b/ffmpeg",
         "/b/ffprobe"},
        {"prefixed variables win",
         {"/a/ffmpeg", "/b/ffmpeg", "/a/ffprobe", "/b/ffprobe"},
         "/a/ffmpeg",
         "/a/ffprobe"},
        {"an empty value is returned", {"", "/b/ffmpeg", "", "/b/ffprobe"}, "", ""},
        {"a value that is not UTF-8 counts as unset",
         {not_utf8, "/b/ffmpeg", not_utf8, not_utf8},
         "/b/ffmpeg",
         "ffprobe"},
        {"taken whole, spaces and tilde included",
         {" ~/ff mpeg -y ", std::nullopt},
         " ~/ff mpeg -y ",
         "ffprobe"},
        {"one tool's variables leave the other alone",
         {"/a/ffmpeg", "/b/ffmpeg"},
         "/a/ffmpeg",
         "ffprobe"},
        {"one tool's variables leave the other alone (prober)",
         {std::nullopt, std::nullopt, std::nullopt, "/b/ffprobe"},
         "ffmpeg",
         "/b/ffprobe"},
    };
    ToolEnvironment restore;
    for (const LookupCase& c : cases) {
        for (std::size_t i = 0; i < 4; ++i) ToolEnvironment::set(TOOL_VARIABLES[i], c.values[i]);
        EXPECT_EQ(MediaTools::encoder_path(), c.encoder) << c.name;
        EXPECT_EQ(MediaTools::prober_path(), c.prober) << c.name;
    }
}

TEST(MediaToolsTest, EveryLookupReadsTheEnvironmentAfresh) {
    ToolEnvironment restore;
    ToolEnvironment::set("TESKA_FFPROBE_BIN", "/first");
    EXPECT_EQ(MediaTools::prober_path(), "/first");
    ToolEnvironment::set("TESKA_FFPROBE_BIN", "/second");
    EXPECT_EQ(MediaTools::prober_path(), "/second");
}

}  // namespace
}  // namespace teska::cli
