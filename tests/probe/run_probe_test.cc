// The probe mode run end to end with stand-in probers: one line on standard
// output, nothing on standard error, status 0 or 3.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace teska::testing {
namespace {

// The answer to a report that parses but holds nothing to copy. The streams member is then an
// empty array, not null, and the members stand in alphabetical order because the line is compared
// as text.
constexpr const char* NULL_SUMMARY = R"({"duration":null,"format":null,"ok":true,"streams":[]})";

// Tests hand over either shell text, through probe_with, or a finished report, through
// probe_report, which wraps it in shell text and goes on to probe_with. Both end in one run of the
// worker.
class ProbeTest : public ::testing::Test {
  protected:
    // Runs `--probe file` with a stand-in prober whose shell text is `body`.
    RunResult probe_with(const std::string& body, const std::string& file = "in.mp4",
                         const std::string& input = "") {
        // The script has the same name on every call, so a test that loops over cases replaces the
        // one before. That works because each run has ended by the time its result is returned.
        std::string prober = dir.write_script("prober", body);
        return run_worker({{"--probe", file}, input, {{"TESKA_FFPROBE_BIN", prober}}, ""});
    }

    // A stand-in that prints `report` byte for byte and exits 0.
    RunResult probe_report(const std::string& report) {
        // The report travels through a file, not through the shell text, so quotes, backslashes
        // and bytes that are not UTF-8 need no shell escaping.
        std::string path = dir.write("report.json", report);
        return probe_with("cat '" + path + "'");
    }

    // Googletest builds a new fixture for each test, so scripts, reports and logs are shared by
    // the cases of one test but not between tests.
    TempDir dir;
};

// Takes the expected line without its newline and adds it here. Comparing the whole output also
// catches a missing newline or anything printed before or after the line.
void expect_line(const RunResult& run, int status, const std::string& line) {
    EXPECT_EQ(run.out, line + "\n") << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    EXPECT_FALSE(run.signaled) << run.describe();
    EXPECT_EQ(run.code, status) << run.describe();
}

// A report the worker must accept: the prober prints it and exits 0, so the expected status is
// fixed at 0 and needs no field.
struct ReportCase {
    const char* name;
    std::string report;
    std::string line;
};

TEST_F(ProbeTest, SummaryCopiesTheNamedMembersAndNullsTheRest) {
    // Values are copied with their JSON type, but written in the compact form: 1e2 becomes 100.0,
    // 0.10 becomes 0.1 and the members of a copied object are sorted. The integers
    // 18446744073709551615 and -9223372036854775808 must come out digit for digit, which a double
    // could not do for the first. A stream that is not an object still gives an entry of nulls, so
    // five elements in give five out. The 127 levels are the deepest accepted nesting; the failure
    // cases hold 128.
    const ReportCase cases[] = {
        {"typical report, other members ignored",
         R"({"programs":[],"streams":[{"index":0,"codec_name":"h264","codec_type":"video",)"
         R"("width":1920,"height":1080,"r_frame_rate":"30000/1001","tags":{"language":"und"}},)"
         R"({"index":1,"codec_name":"aac","codec_type":"audio","r_frame_rate":"0/0",)"
         R"("sample_rate":"48000"}],"format":{"filename":"in.mp4",)"
         R"("format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"12.345000","size":"1024"}})",
         R"({"duration":"12.345000","format":"mov,mp4,m4a,3gp,3g2,mj2","ok":true,"streams":[)"
         R"({"codec_name":"h264","codec_type":"video","height":1080,"r_frame_rate":"30000/1001",)"
         R"("width":1920},{"codec_name":"aac","codec_type":"audio","height":null,)"
         R"("r_frame_rate":"0/0","width":null}]})"},
        {"no format member", R"({"streams":[]})", NULL_SUMMARY},
        {"format not an object", R"({"format":["mp4"],"streams":[]})", NULL_SUMMARY},
        {"format without the two members", R"({"format":{"filename":"in.mp4"}})", NULL_SUMMARY},
        {"no streams member", R"({"format":{"format_name":"wav","duration":"1.5"}})",
         R"({"duration":"1.5","format":"wav","ok":true,"streams":[]})"},
        {"streams not an array", R"({"streams":{"0":{"codec_type":"video"}}})", NULL_SUMMARY},
        {"streams a string", R"({"streams":"video"})", NULL_SUMMARY},
        {"streams elements that are not objects",
         R"({"streams":[1,"video",null,[{"codec_type":"video"}],true]})",
         R"({"duration":null,"format":null,"ok":true,"streams":[)"
         R"({"codec_name":null,"codec_type":null,"height":null,"r_frame_rate":null,"width":null},)"
         R"({"codec_name":null,"codec_type":null,"height":null,"r_frame_rate":null,"width":null},)"
         R"({"codec_name":null,"codec_type":null,"height":null,"r_frame_rate":null,"width":null},)"
         R"({"codec_name":null,"codec_type":null,"height":null,"r_frame_rate":null,"width":null},)"
         R"({"codec_name":null,"codec_type":null,"height":null,"r_frame_rate":null,"width":null}]})"},
        {"report is an array", R"([{"format":{"format_name":"mp4"},"streams":[{}]}])",
         NULL_SUMMARY},
        {"report is a number", "42", NULL_SUMMARY},
        {"report is a string", R"("format")", NULL_SUMMARY},
        {"report is null", "null", NULL_SUMMARY},
        {"report is a boolean", "true", NULL_SUMMARY},
        {"values of every type keep their type",
         R"({"format":{"format_name":{"b":1,"a":[true,false,null]},"duration":29.97},)"
         R"("streams":[{"codec_name":"30","codec_type":null,"width":18446744073709551615,)"
         R"("height":-9223372036854775808,"r_frame_rate":1e2},)"
         R"({"codec_name":false,"codec_type":[],"width":0.10,"height":{},"r_frame_rate":-0.0}]})",
         R"({"duration":29.97,"format":{"a":[true,false,null],"b":1},"ok":true,"streams":[)"
         R"({"codec_name":"30","codec_type":null,"height":-9223372036854775808,)"
         R"("r_frame_rate":100.0,"width":18446744073709551615},)"
         R"({"codec_name":false,"codec_type":[],"height":{},"r_frame_rate":-0.0,"width":0.1}]})"},
        {"strings are re-escaped in the compact form",
         R"({"format":{"format_name":"a\"b\\c\u0009\u001b\/中文\ud83c\udfac"}})",
         R"({"duration":null,"format":"a\"b\\c\t\u001b/中文🎬","ok":true,"streams":[]})"},
        {"bytes that are not UTF-8 become U+FFFD",
         "{\"format\":{\"format_name\":\"a\xff"
         "b\xe4\xb8\"}}",
         "{\"duration\":null,\"format\":\"a\xef\xbf\xbd"
         "b\xef\xbf\xbd\",\"ok\":true,"
         "\"streams\":[]}"},
        {"white space around the report", " \t\r\n{\"format\":{\"duration\":\"2\"}}\r\n\n  ",
         R"({"duration":"2","format":null,"ok":true,"streams":[]})"},
        {"127 levels of nesting", std::string(127, '[') + std::string(127, ']'), NULL_SUMMARY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_line(probe_report(c.report), 0, c.line);
    }
}

// A prober that starts but gives no usable report. The worker's status is 3 in all these cases,
// whatever status or signal ended the prober.
struct FailureCase {
    const char* name;
    std::string prober;  // shell text
    std::string line;
};

TEST_F(ProbeTest, ProberFailuresGiveOneFailureLine) {
    const FailureCase cases[] = {
        {"exit 0 with no output", "exit 0",
         R"({"code":"PROBE_FAILED","message":"ffprobe 输出解析失败: EOF while parsing a value )"
         R"(at line 1 column 0","ok":false})"},
        {"exit 0 with only white space", "printf '  \\n'",
         R"({"code":"PROBE_FAILED","message":"ffprobe 输出解析失败: EOF while parsing a value )"
         R"(at line 2 column 0","ok":false})"},
        {"text after the report", "printf '{\"format\":{}} x'",
         R"({"code":"PROBE_FAILED","message":"ffprobe 输出解析失败: trailing characters )"
         R"(at line 1 column 15","ok":false})"},
        {"a second report", "printf '{}\\n{}\\n'",
         R"({"code":"PROBE_FAILED","message":"ffprobe 输出解析失败: trailing characters )"
         R"(at line 2 column 1","ok":false})"},
        {"128 levels of nesting", "printf '" + std::string(128, '[') + std::string(128, ']') + "'",
         R"({"code":"PROBE_FAILED","message":"ffprobe 输出解析失败: recursion limit exceeded )"
         R"(at line 1 column 128","ok":false})"},
        {"standard error is not the parse failure's business",
         "printf 'warning\\n' >&2; printf '{'",
         R"({"code":"PROBE_FAILED","message":"ffprobe 输出解析失败: EOF while parsing an )"
         R"(object at line 1 column 1","ok":false})"},
        {"exit 1 without standard error", "exit 1",
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(1): ","ok":false})"},
        {"exit 1 with its message", "printf 'in.mp4: No such file or directory\\n' >&2; exit 1",
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(1): in.mp4: No such file or )"
         R"(directory","ok":false})"},
        {"a failed exit discards the report",
         "printf '{\"format\":{\"format_name\":\"mp4\"}}'; exit 1",
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(1): ","ok":false})"},
        {"Unicode white space trimmed, interior line break kept",
         "printf '\\343\\200\\200 \\t first\\r\\nsecond \\302\\240\\n\\n' >&2; exit 255",
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(255): first\r\nsecond",)"
         R"("ok":false})"},
        {"standard error that is not UTF-8", "printf 'bad \\377 byte\\n' >&2; exit 7",
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(7): bad � byte","ok":false})"},
        {"killed by a signal", "kill -KILL $$",
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 None: ","ok":false})"},
        {"killed after writing to standard error",
         "printf '{}'; printf 'partial\\n' >&2; kill -TERM $$",
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 None: partial","ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_line(probe_with(c.prober), 3, c.line);
    }
}

TEST_F(ProbeTest, StandardErrorIsIgnoredOnSuccess) {
    // The warning must show up neither in the summary nor on the worker's own standard error,
    // which expect_line requires to be empty.
    expect_line(probe_with("printf 'deprecated option\\n' >&2; printf '{\"format\":"
                           "{\"format_name\":\"mp4\"}}'"),
                0, R"({"duration":null,"format":"mp4","ok":true,"streams":[]})");
}

TEST_F(ProbeTest, AProberThatCannotStartGivesTheStartFailure) {
    struct Case {
        const char* name;
        std::string prober_path;
        std::string line;
    };
    // The second piece of each line needs the R"-( delimiter: its text contains a closing
    // parenthesis followed by a quote, which would end a plain raw string too early. Mode 0644
    // leaves out the execute bits, so starting that file fails with error 13 although it exists.
    const Case cases[] = {
        {"no such file", dir.file("missing/ffprobe"),
         R"({"code":"PROBE_FAILED","message":"ffprobe 启动失败: No such file or directory (os )"
         R"-(error 2)","ok":false})-"},
        {"the empty path", "",
         R"({"code":"PROBE_FAILED","message":"ffprobe 启动失败: No such file or directory (os )"
         R"-(error 2)","ok":false})-"},
        {"not executable", dir.write("plain-file", "#!/bin/sh\nexit 0\n", 0644),
         R"({"code":"PROBE_FAILED","message":"ffprobe 启动失败: Permission denied (os )"
         R"-(error 13)","ok":false})-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The worker is run directly because the prober's path is itself under test; probe_with
        // would put a working script there.
        RunResult run =
            run_worker({{"--probe", "in.mp4"}, "", {{"TESKA_FFPROBE_BIN", c.prober_path}}, ""});
        expect_line(run, 3, c.line);
    }
}

TEST_F(ProbeTest, TheProberGetsItsFixedArgumentsAndTheFile) {
    struct Case {
        std::vector<std::string> args;
        std::string file_argument;
    };
    // The argument right after --probe is taken as the file even when it looks like an option, and
    // what follows it is not passed on. Spaces, quotes and $(...) must arrive as one unchanged
    // argument, which they would not if a shell took the command line apart.
    const Case cases[] = {
        {{"--probe", "in.mp4"}, "in.mp4"},
        {{"--probe", ""}, ""},
        {{"--probe", "-x.mp4"}, "./-x.mp4"},
        {{"--probe", "--version"}, "./--version"},
        {{"--probe", "-"}, "./-"},
        {{"--probe", "/abs/-x.mp4"}, "/abs/-x.mp4"},
        {{"--probe", "dir/-x.mp4"}, "dir/-x.mp4"},
        {{"--probe", "a:b.mp4"}, "a:b.mp4"},  // may be a URL: passed on as it is
        {{"--probe", "a b;$(echo no)'\".mp4"}, "a b;$(echo no)'\".mp4"},
        {{"--probe", "片段 1.mp4"}, "片段 1.mp4"},
        {{"--probe", "in.mp4", "extra", "--version"}, "in.mp4"},
    };
    std::string log = dir.file("args.log");
    std::string prober = dir.write_script("prober", record_args_script(log, "printf '{}'"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        RunResult run = run_worker({c.args, "", {{"TESKA_FFPROBE_BIN", prober}}, ""});
        expect_line(run, 0, NULL_SUMMARY);
        std::vector<std::string> expected = {
            "-v", "error", "-of", "json", "-show_format", "-show_streams", c.file_argument};
        // Comparing the whole list fixes the order and number of the arguments too. All cases
        // share one log, so it must be read before the next run.
        EXPECT_EQ(recorded_args(log), expected);
    }
}

TEST_F(ProbeTest, TheProberReadsAnEmptyStandardInput) {
    // Were the worker's own input passed on, the format name would be "leaked".
    RunResult run =
        probe_with("input=$(cat); printf '{\"format\":{\"format_name\":\"%s\"}}' \"$input\"",
                   "in.mp4", "leaked");
    // An empty text, not null: the member was there, and cat met the end of its input at once.
    expect_line(run, 0, R"({"duration":null,"format":"","ok":true,"streams":[]})");
}

// Megabytes on both streams, interleaved, so that a worker draining one
// stream to its end before the other stalls the prober.
TEST_F(ProbeTest, AProberWritingMegabytesToBothStreamsDoesNotStall) {
    // Two million bytes go to standard error, four million to standard output and two million more
    // to standard error, each far beyond what a pipe holds by default. The junk member keeps the
    // report valid JSON and is ignored by the summary. The closing semicolon lets each case append
    // its own exit.
    const std::string big_stderr =
        "head -c 2000000 /dev/zero | tr '\\000' e >&2; "
        "printf '{\"junk\":\"'; head -c 4000000 /dev/zero | tr '\\000' x; "
        "printf '\",\"format\":{\"format_name\":\"big\",\"duration\":\"9\"}}'; "
        "head -c 2000000 /dev/zero | tr '\\000' e >&2; ";
    struct Case {
        const char* name;
        std::string prober;
        int status;
        std::string line;
    };
    // The failure must quote both stretches of standard error in full, 2000000 + 2000000 = 4000000
    // letters, so cutting the message short or losing one stretch would show.
    const Case cases[] = {
        {"success", big_stderr + "exit 0", 0,
         R"({"duration":"9","format":"big","ok":true,"streams":[]})"},
        {"failure quoting all of standard error", big_stderr + "exit 1", 3,
         R"({"code":"PROBE_FAILED","message":"ffprobe 退出码 Some(1): )" +
             std::string(4000000, 'e') + R"(","ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = probe_with(c.prober);
        // Compared whole, but a mismatch shows only the sizes and the head.
        EXPECT_TRUE(run.out == c.line + "\n")
            << "stdout has " << run.out.size() << " bytes, expected " << c.line.size() + 1
            << "; it begins: " << run.out.substr(0, 200);
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(run.signaled);
        EXPECT_EQ(run.code, c.status);
    }
}

}  // namespace
}  // namespace teska::testing
