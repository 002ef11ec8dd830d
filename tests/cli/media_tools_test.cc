/*
 * Checks how MediaTools chooses the encoder and prober paths from an environment given as
 * NAME=value strings. The first test builds one environment per table row and runs both lookups on
 * it, so a row also shows that one tool's variables do not affect the other's. The second changes
 * an environment between two lookups.
 */
#include "cli/media_tools.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace teska::cli {
namespace {

// The order must match LookupCase::values, since tool_environment pairs the two by index.
constexpr const char* TOOL_VARIABLES[] = {"TESKA_FFMPEG_BIN", "FFMPEG_BIN", "TESKA_FFPROBE_BIN",
                                          "FFPROBE_BIN"};

// An environment holding the four tool variables that have a value (nullopt:
// absent) and one that names no tool.
platform::Environment tool_environment(const std::optional<std::string> (&values)[4]) {
    platform::Environment environment{"PATH=/usr/bin:/bin"};
    for (std::size_t i = 0; i < 4; ++i) {
        // An empty string still adds an entry, "NAME=", so the table can tell a variable set to
        // nothing from an absent one.
        if (values[i]) environment.push_back(std::string(TOOL_VARIABLES[i]) + "=" + *values[i]);
    }
    return environment;
}

struct LookupCase {
    const char* name;
    // TESKA_FFMPEG_BIN, FFMPEG_BIN, TESKA_FFPROBE_BIN, FFPROBE_BIN
    std::optional<std::string> values[4];
    std::string encoder;
    std::string prober;
};

TEST(MediaToolsTest, LookupOrderPerTool) {
    // The byte 0xff occurs in no valid UTF-8 text. With it in both prober variables, the lookup
    // runs through to the bare "ffprobe".
    const std::string not_utf8 = "/opt/\xff/ffmpeg";
    // Values left out at the end of a row are nullopt, so those variables are absent.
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
    for (const LookupCase& c : cases) {
        const platform::Environment environment = tool_environment(c.values);
        EXPECT_EQ(MediaTools::encoder_path(environment), c.encoder) << c.name;
        EXPECT_EQ(MediaTools::prober_path(environment), c.prober) << c.name;
    }
}

TEST(MediaToolsTest, EveryLookupReadsTheEnvironmentAfresh) {
    platform::Environment environment{"TESKA_FFPROBE_BIN=/first"};
    EXPECT_EQ(MediaTools::prober_path(environment), "/first");
    // Same object, new content: a path remembered from the first call would still give "/first".
    environment[0] = "TESKA_FFPROBE_BIN=/second";
    EXPECT_EQ(MediaTools::prober_path(environment), "/second");
}

}  // namespace
}  // namespace teska::cli
