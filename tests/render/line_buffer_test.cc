/*
 * Feeds text to LineBuffer in pieces and checks the lines that come out, first over a table of
 * cuts and endings, then on a line that does not end for a long time. A reader appends a chunk,
 * takes lines until none is left, and calls finish once after the last chunk.
 */
#include "render/line_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teska::render {
namespace {

using Lines = std::vector<std::string>;

// Feeds the chunks one after another and collects every line, the
// unterminated last one included.
Lines split(const std::vector<std::string>& chunks) {
    LineBuffer buffer;
    Lines lines;
    for (const auto& chunk : chunks) {
        buffer.append(chunk);
        while (auto line = buffer.next_line()) lines.push_back(*line);
    }
    // Only the end of the stream shows that a tail is a line of its own. After "a\n" there is no
    // tail, so no empty line is added.
    if (auto last = buffer.finish()) lines.push_back(*last);
    return lines;
}

struct SplitCase {
    std::string name;
    std::vector<std::string> chunks;
    Lines expected;
};

TEST(LineBuffer, CutsLinesAcrossChunks) {
    // Exactly the longest line that is kept; one more character makes the whole line disappear
    // instead of being cut.
    const std::string big(LineBuffer::MAX_LINE, 'x');
    const std::vector<SplitCase> cases = {
        {"empty stream", {}, {}},
        {"one line", {"frame=1\n"}, {"frame=1"}},
        {"no final line feed", {"a\nb"}, {"a", "b"}},
        {"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
        {"only one carriage return goes", {"a\r\r\n"}, {"a\r"}},
        {"lone carriage return stays", {"a\rb\n"}, {"a\rb"}},
        {"unterminated keeps its carriage return", {"a\r"}, {"a\r"}},
        {"empty lines", {"\n\n"}, {"", ""}},
        {"split inside a line", {"fra", "me=", "12\nfps=2", "5\n"}, {"frame=12", "fps=25"}},
        {"split between cr and lf", {"a\r", "\nb\n"}, {"a", "b"}},
        {"longest line kept", {big + "\n"}, {big}},
        {"longest line kept in pieces",
         {big.substr(0, 1000), big.substr(1000), "\nz\n"},
         {big, "z"}},
        {"over-long line dropped", {big + "y\nz\n"}, {"z"}},
        {"over-long line dropped in pieces", {big, "yy", "y", "y\nz"}, {"z"}},
        {"over-long unterminated tail dropped", {"a\n", big + "y"}, {"a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.expected) << c.name;
}

TEST(LineBuffer, StaysBoundedOnEndlessLines) {
    LineBuffer buffer;
    std::string chunk(8192, 'q');
    // Appends 8192000 bytes without a line feed.
    for (int i = 0; i < 1000; ++i) {
        buffer.append(chunk);
        EXPECT_FALSE(buffer.next_line().has_value());
        // The allowance is one full line plus the chunk just appended.
        ASSERT_LE(buffer.held(), LineBuffer::MAX_LINE + chunk.size()) << "after chunk " << i;
    }
    // The line feed ends the over-long line, which yields nothing, and reading resumes with the
    // next line intact.
    buffer.append("\nframe=3\n");
    EXPECT_EQ(buffer.next_line(), std::optional<std::string>("frame=3"));
    EXPECT_EQ(buffer.next_line(), std::nullopt);
}

}  // namespace
}  // namespace teska::render
