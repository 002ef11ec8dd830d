/*
 * Checks the text made from an errno value by both OsError::from_errno and describe_os_error,
 * which must give the same words for the same number.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teska::platform {
namespace {

TEST(OsErrorText, DescriptionAndNumber) {
    struct Case {
        int code;
        std::string message;
    };
    // 9999 is no errno that Linux defines, so it covers the fallback text.
    const std::vector<Case> cases = {
        {2, "No such file or directory (os error 2)"},
        {13, "Permission denied (os error 13)"},
        {28, "No space left on device (os error 28)"},
        {9999, "Unknown error 9999 (os error 9999)"},
    };
    for (const Case& c : cases) {
        const OsError error = OsError::from_errno(c.code);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(describe_os_error(c.code), c.message);
    }
}

}  // namespace
}  // namespace teska::platform
