/*
 * Checks how a file name becomes the prober's argument: a name whose first character is a dash
 * gets ./ in front, and the other names come back unchanged.
 */
#include "probe/prober_command.h"

#include <gtest/gtest.h>

#include <string>

namespace teska::probe {
namespace {

TEST(ProberFileArgumentTest, OnlyALeadingDashIsDefused) {
    struct Case {
        std::string file;
        std::string argument;
    };
    // Only the first character counts: /abs/-x.mp4 begins with a slash and " -x.mp4" with a space.
    const Case cases[] = {
        {"in.mp4", "in.mp4"},
        {"", ""},
        {"-", "./-"},
        {"-x.mp4", "./-x.mp4"},
        {"--version", "./--version"},
        {"-i", "./-i"},
        {"/abs/-x.mp4", "/abs/-x.mp4"},
        {"./-x.mp4", "./-x.mp4"},
        {"dir/-x.mp4", "dir/-x.mp4"},
        {" -x.mp4", " -x.mp4"},
        {"a-b.mp4", "a-b.mp4"},
        {"pipe:0", "pipe:0"},
        {"片段 1.mp4", "片段 1.mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(prober_file_argument(c.file), c.argument) << c.file;
}

}  // namespace
}  // namespace teska::probe
