/*
 * Checks how environment_value looks up a variable in a list of "NAME=value" entries.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace teska::platform {
namespace {

TEST(EnvironmentValue, TheFirstEntryThatNamesIt) {
    struct Case {
        Environment environment;
        std::optional<std::string> value;  // of PATH
    };
    // The name must match whole and be followed by "=", so "PATHS=/x", "XPATH=/y" and a bare
    // "PATH" are passed over for "/c". An empty value is still found, unlike a missing one.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"PATH=/a", "PATH=/b"}, "/a"},
        {{"PATHS=/x", "XPATH=/y", "PATH", "PATH=/c"}, "/c"},
        {{"PATH="}, ""},
        {{"PATH==/d:e"}, "=/d:e"},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> found = environment_value(c.environment, "PATH");
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.value)
            << ::testing::PrintToString(c.environment);
    }
}

}  // namespace
}  // namespace teska::platform
