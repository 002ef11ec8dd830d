/*
 * Finds where two argument lists part and turns that place into text for a test failure. The first
 * differing index is found, then the first differing character inside that pair, and long
 * arguments are cut to a window around it. An empty description stands for equality, and the
 * assertion decides on that alone.
 */
#include "support/args_match.h"

#include <algorithm>

namespace teska::testing {

namespace {

// Characters shown on either side of the first difference inside an argument.
constexpr std::size_t CONTEXT = 40;

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// `argument` as shown at a difference found at character `at` of it.
std::string excerpt(const std::string& argument, std::size_t at) {
    // Up to 80 characters are shown whole. In a longer argument the window starts 40 before the
    // difference: 1500 of 2000 gives 1460 to 1539.
    if (argument.size() <= 2 * CONTEXT) return in_quotes(argument);
    std::size_t begin = at > CONTEXT ? at - CONTEXT : 0;
    std::string shown = argument.substr(begin, 2 * CONTEXT);
    return (begin > 0 ? "..." : "") + in_quotes(shown) +
           (begin + shown.size() < argument.size() ? "..." : "") + " (characters from " +
           std::to_string(begin) + " of " + std::to_string(argument.size()) + ")";
}

// When one string is a prefix of the other, this is the shorter one's length, so the result never
// exceeds either size and substr in excerpt cannot throw.
std::size_t first_differing_character(const std::string& a, const std::string& b) {
    auto [left, right] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::size_t>(left - a.begin());
}

}  // namespace

std::string first_difference(const std::vector<std::string>& actual,
                             const std::vector<std::string>& expected) {
    std::size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    if (i == actual.size() && i == expected.size()) return "";
    std::string where = "the lists (" + std::to_string(actual.size()) + " and " +
                        std::to_string(expected.size()) + " arguments) first differ at index " +
                        std::to_string(i);
    if (i > 0) where += ", after " + in_quotes(actual[i - 1]);
    // Once one list has ended there is no pair to compare, so the other's argument is shown from
    // its start.
    std::size_t at = i < actual.size() && i < expected.size()
                         ? first_differing_character(actual[i], expected[i])
                         : 0;
    where += "\n    actual:   " + (i < actual.size() ? excerpt(actual[i], at) : "(ends here)");
    where += "\n    expected: " + (i < expected.size() ? excerpt(expected[i], at) : "(ends here)");
    return where;
}

::testing::AssertionResult same_args(const char* actual_text, const char* expected_text,
                                     const std::vector<std::string>& actual,
                                     const std::vector<std::string>& expected) {
    std::string difference = first_difference(actual, expected);
    if (difference.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual_text << " differs from " << expected_text << ": " << difference;
}

}  // namespace teska::testing
