/*
 * Checks two parsers that turn text into an optional 64-bit frame number. parse_progress_frame
 * needs a line that starts with frame= while parse_frame_number takes the bare number, and both
 * tables expect the same rules for sign, digits and overflow. Input that breaks a rule must give
 * nullopt, not a partial value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "render/frame_number.h"
#include "render/progress_relay.h"

namespace teska::render {
namespace {

struct FrameCase {
    std::string line;
    // nullopt stands for refused text and is distinct from 0, which is a valid frame number.
    std::optional<std::uint64_t> expected;
};

TEST(ParseProgressFrame, AcceptsOnlyPlainUnsignedNumbers) {
    const std::vector<FrameCase> cases = {
        {"frame=120", 120},
        {"frame=  120  ", 120},
        {"frame=\t120", 120},
        {"frame=\u3000"
         "120\u00a0",
         120},  // Unicode white space, not only ASCII
        {"frame=+7", 7},
        {"frame=0", 0},
        {"frame=007", 7},
        {"frame=18446744073709551615", 18446744073709551615u},
        {"frame=", std::nullopt},
        {"frame=  ", std::nullopt},
        {"frame=+", std::nullopt},
        {"frame=-", std::nullopt},
        {"frame=++7", std::nullopt},
        {"frame=-1", std::nullopt},
        {"frame=12.5", std::nullopt},
        {"frame=N/A", std::nullopt},
        {"frame=1 2", std::nullopt},
        {"frame=18446744073709551616", std::nullopt},
        {"frame=99999999999999999999", std::nullopt},
        {"frame=١٢", std::nullopt},  // digits of another script
        {" frame=5", std::nullopt},
        {"Frame=5", std::nullopt},
        {"fps=25", std::nullopt},
        {"frame", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_progress_frame(c.line), c.expected) << c.line;
}

TEST(ParseFrameNumber, ReadsTheProbersCount) {
    // White space is dropped at the ends only: 12 and 13 on two lines are refused, not cut to 12.
    // Leading zeros do not count towards overflow, so the long row ending in 42 passes although it
    // has more digits than the largest 64-bit value.
    const std::vector<FrameCase> cases = {
        {"120\n", 120},
        {"\n 50 \r\n", 50},
        {"", std::nullopt},
        {"N/A\n", std::nullopt},
        {"12\n13\n", std::nullopt},
        {"2.5", std::nullopt},
        {"+3", 3},
        // Where a library number reader could stop early or read more.
        {"0x10", std::nullopt},
        {"12a", std::nullopt},
        {"1e3", std::nullopt},
        {"+ 5", std::nullopt},
        {"-0", std::nullopt},
        {"+-1", std::nullopt},
        {"0000000000000000000000000000042", 42},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_frame_number(c.line), c.expected) << c.line;
}

}  // namespace
}  // namespace teska::render
