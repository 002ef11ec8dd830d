// The public JSON parsing suite fed through the probe by a stand-in prober
// that prints each file: the probe must accept and refuse exactly what the
// reader does, and report the reader's own message.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/utf8.h"
#include "support/harness.h"

namespace teska::testing {
namespace {

constexpr const char* NULL_SUMMARY = R"({"duration":null,"format":null,"ok":true,"streams":[]})";

std::string failure_line(const std::string& message) {
    return json::to_compact_text(
        json::Object{{"code", "PROBE_FAILED"}, {"message", message}, {"ok", false}});
}

TEST(ProbeJsonSuiteTest, AcceptsAndRefusesAsTheReaderDoes) {
    const std::string suite = std::string(TESKA_TESTDATA_DIR) + "/json-test-suite/test_parsing";
    if (!std::filesystem::is_directory(suite)) {
        GTEST_SKIP() << "JSON test suite not found at " << suite;
    }
    TempDir dir;
    // The seventh argument is the file; the texts hold no member a summary
    // would copy, so every accepted one gives the null summary.
    std::string prober = dir.write_script("prober", "exec cat -- \"$7\"");

    for (const std::string& name : list_dir(suite)) {
        const bool must_accept = name.starts_with("y_");
        const bool must_refuse = name.starts_with("n_");
        if (!must_accept && !must_refuse && !name.starts_with("i_")) continue;
        SCOPED_TRACE(name);
        const std::string path = suite + "/" + name;

        std::string expected = NULL_SUMMARY;
        int status = 0;
        auto parsed = json::parse_document(platform::decode_utf8_lossy(read_file(path)));
        if (const auto* error = std::get_if<json::ReadError>(&parsed)) {
            EXPECT_FALSE(must_accept) << "the reader refuses it: " << error->text();
            expected = failure_line("ffprobe 输出解析失败: " + error->text());
            status = 3;
        } else {
            EXPECT_FALSE(must_refuse) << "the reader accepts it";
        }

        RunResult run = run_worker({{"--probe", path}, "", {{"TESKA_FFPROBE_BIN", prober}}, ""});
        EXPECT_EQ(run.out, expected + "\n") << run.describe();
        EXPECT_EQ(run.err, "") << run.describe();
        EXPECT_EQ(run.code, status) << run.describe();
    }
}

TEST(ProbeJsonSuiteTest, TheDeepestTextStopsAtTheNestingLimit) {
    const std::string path = std::string(TESKA_TESTDATA_DIR) +
                             "/json-test-suite/test_parsing/n_structure_100000_opening_arrays.json";
    if (!file_exists(path)) GTEST_SKIP() << "JSON test suite text not found: " << path;
    TempDir dir;
    std::string prober = dir.write_script("prober", "exec cat -- \"$7\"");
    RunResult run = run_worker({{"--probe", path}, "", {{"TESKA_FFPROBE_BIN", prober}}, ""});
    EXPECT_EQ(run.out, failure_line("ffprobe 输出解析失败: recursion limit exceeded at line 1 "
                                    "column 128") +
                           "\n")
        << run.describe();
    EXPECT_EQ(run.code, 3) << run.describe();
}

}  // namespace
}  // namespace teska::testing
