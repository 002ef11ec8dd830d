#pragma once

// Argument lists compared whole, with a failure that says where they first
// differ instead of printing two lists of thousands of characters:
//
//     EXPECT_ARGS_EQ(command.args, expected);

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teska::testing {

// Where `actual` and `expected` first differ, in words: the index, both
// arguments there (a long one shown around its first differing character)
// and the argument before it; empty when they are equal.
std::string first_difference(const std::vector<std::string>& actual,
                             const std::vector<std::string>& expected);

::testing::AssertionResult same_args(const char* actual_text, const char* expected_text,
                                     const std::vector<std::string>& actual,
                                     const std::vector<std::string>& expected);

}  // namespace teska::testing

#define EXPECT_ARGS_EQ(actual, expected) \
    EXPECT_PRED_FORMAT2(::teska::testing::same_args, actual, expected)
