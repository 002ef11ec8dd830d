#include "cli/tool_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace teska::cli {
namespace {

TEST(FileArgument, OnlyPathsReadAsOptionsOrUrlsChange) {
    struct Case {
        std::string path;
        std::string as_files;  // the render's sources and temporary file
        std::string as_urls;   // the probe's file, which may be a URL
    };
    const std::vector<Case> cases = {
        {"a.mov", "a.mov", "a.mov"},
        {"", "", ""},
        {"/abs/a.mov", "/abs/a.mov", "/abs/a.mov"},
        {"/abs/-a:b.mov", "/abs/-a:b.mov", "/abs/-a:b.mov"},
        {"dir/a.mov", "dir/a.mov", "dir/a.mov"},
        {"dir/a:b.mov", "dir/a:b.mov", "dir/a:b.mov"},
        {"dir/-a.mov", "dir/-a.mov", "dir/-a.mov"},
        {"./-a.mov", "./-a.mov", "./-a.mov"},
        {" -a.mov", " -a.mov", " -a.mov"},
        {"a-b.mov", "a-b.mov", "a-b.mov"},
        {"-a.mov", "./-a.mov", "./-a.mov"},
        {"-", "./-", "./-"},
        {"--version", "./--version", "./--version"},
        {"-i", "./-i", "./-i"},
        {"-a:b.mov", "./-a:b.mov", "./-a:b.mov"},
        {"a:b.mov", "./a:b.mov", "a:b.mov"},
        {"pipe:1", "./pipe:1", "pipe:1"},
        {"http://host/x.mp4", "./http://host/x.mp4", "http://host/x.mp4"},
        {"C:/x.mov", "./C:/x.mov", "C:/x.mov"},
        {"片段 1.mov", "片段 1.mov", "片段 1.mov"},
        {"subfile,/start/0/end/0//:x.mp4", "./subfile,/start/0/end/0//:x.mp4",
         "subfile,/start/0/end/0//:x.mp4"},
        {"subfile,x.mp4", "subfile,x.mp4", "subfile,x.mp4"},
        {"d/subfile,a:b.mp4", "d/subfile,a:b.mp4", "d/subfile,a:b.mp4"},
        {"/subfile,a:b.mp4", "/subfile,a:b.mp4", "/subfile,a:b.mp4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_argument(c.path, ColonPaths::AsFiles), c.as_files) << c.path;
        EXPECT_EQ(file_argument(c.path, ColonPaths::AsUrls), c.as_urls) << c.path;
    }
}

// Which names the image reader would take for a numbered sequence: one %d
// field (any width, "%%" for '%'), an extension it claims, a name that fits
// its buffer. Everything else is opened as the one file it names.
TEST(ReadAsImageSequence, OneFrameFieldAndAnImageExtension) {
    // The frame number must fit the reader's 1024-byte buffer; what follows
    // it may be cut off.
    const std::string fits = std::string(1019, 'a') + "%04d.png";
    const std::string too_long = std::string(1020, 'a') + "%04d.png";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"img%d.png", true},    {"./img%03d.PNG", true},  {"/abs/50%%_%d.jpg", true},
        {"img%d.tiff", true},   {"img%d.mpg2-img", true}, {fits, true},
        {too_long, false},      {"img.png", false},       {"img%d.mov", false},
        {"img%d", false},       {"img%d.", false},        {"d.png/img%d", false},
        {"img%d%d.png", false}, {"img%x.png", false},     {"img%%d.png", false},
        {"50%.png", false},     {"img%*.png", false},     {"img%", false},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(read_as_image_sequence(name), expected) << name;
    }
}

}  // namespace
}  // namespace teska::cli
