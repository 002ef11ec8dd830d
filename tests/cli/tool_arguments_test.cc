#include "cli/tool_arguments.h"

#include <gtest/gtest.h>

#include <string>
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_argument(c.path, ColonPaths::AsFiles), c.as_files) << c.path;
        EXPECT_EQ(file_argument(c.path, ColonPaths::AsUrls), c.as_urls) << c.path;
    }
}

}  // namespace
}  // namespace teska::cli
