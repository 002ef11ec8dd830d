/*
 * Runs a table of list pairs through both the description and the assertion built on it. Each row
 * holds the exact text expected, and an empty text marks the pair as equal, so the same column
 * also says whether the assertion must succeed.
 */
#include "support/args_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teska::testing {
namespace {

using Args = std::vector<std::string>;

TEST(ArgsMatch, SaysWhereTwoListsFirstDiffer) {
    const std::string graph(2000, 'g');
    std::string changed = graph;
    // Index 1500 puts the window at 1460 to 1539: 40 unchanged characters, the X, then 39 more,
    // with text cut off on both sides.
    changed[1500] = 'X';
    struct Case {
        std::string name;
        Args actual;
        Args expected;
        std::string difference;
    };
    const std::vector<Case> cases = {
        {"equal", {"-i", "a.mov"}, {"-i", "a.mov"}, ""},
        {"an argument moved",
         {"-c:v", "libx264", "-fps_mode", "vfr"},
         {"-fps_mode", "vfr", "-c:v", "libx264"},
         "the lists (4 and 4 arguments) first differ at index 0\n"
         "    actual:   \"-c:v\"\n"
         "    expected: \"-fps_mode\""},
        {"one argument left out",
         {"-map", "[vout]", "-y"},
         {"-map", "[vout]", "-fps_mode", "vfr", "-y"},
         "the lists (3 and 5 arguments) first differ at index 2, after \"[vout]\"\n"
         "    actual:   \"-y\"\n"
         "    expected: \"-fps_mode\""},
        {"the actual list ends early",
         {"-y"},
         {"-y", "out.mp4"},
         "the lists (1 and 2 arguments) first differ at index 1, after \"-y\"\n"
         "    actual:   (ends here)\n"
         "    expected: \"out.mp4\""},
        {"a long argument differs far inside",
         {"-filter_complex", changed},
         {"-filter_complex", graph},
         "the lists (2 and 2 arguments) first differ at index 1, after \"-filter_complex\"\n"
         "    actual:   ...\"" +
             std::string(40, 'g') + "X" + std::string(39, 'g') +
             "\"... (characters from 1460 of 2000)\n"
             "    expected: ...\"" +
             std::string(80, 'g') + "\"... (characters from 1460 of 2000)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_difference(c.actual, c.expected), c.difference) << c.name;
        // The two names stand in for the expression texts that the macro would pass. Only the
        // verdict is checked here, as the wording is covered by the comparison above.
        EXPECT_EQ(static_cast<bool>(same_args("a", "e", c.actual, c.expected)),
                  c.difference.empty())
            << c.name;
    }
}

}  // namespace
}  // namespace teska::testing
