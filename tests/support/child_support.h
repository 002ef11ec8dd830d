#pragma once

// For tests that drive platform::Child directly: waiting and reading with the
// failure reported to the test instead of returned.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <variant>

#include "platform/cancellation.h"
#include "platform/process.h"

namespace teska::testing {

// Installs the cancel handlers for one test and puts the test process's own
// dispositions back afterwards, so that later tests die of these signals as
// usual.
class CancelHandlersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) ::sigaction(SIGNALS[i], nullptr, &saved_[i]);
        platform::install_cancel_handlers();
        platform::reset_cancellation_for_testing();
    }
    void TearDown() override {
        platform::reset_cancellation_for_testing();
        for (int i = 0; i < 3; ++i) ::sigaction(SIGNALS[i], &saved_[i], nullptr);
    }

  private:
    static constexpr int SIGNALS[3] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction saved_[3];
};

// The child's end; a failed wait fails the test and gives a default status.
inline platform::ExitStatus wait_ok(platform::Child& child) {
    auto status = child.wait();
    if (auto* failure = std::get_if<platform::OsError>(&status)) {
        ADD_FAILURE() << "wait failed: " << failure->message;
        return {};
    }
    return std::get<platform::ExitStatus>(status);
}

// Reads one byte at a time until `line` and its line feed have arrived; a
// stream that ends first fails the test.
inline void read_until(platform::Child& child, platform::UniqueFd& pipe, const std::string& line) {
    std::string text;
    char c;
    while (text.find(line + "\n") == std::string::npos) {
        ASSERT_EQ(child.read(pipe, &c, 1), 1) << "stream ended before " << line << ": " << text;
        text += c;
    }
}

}  // namespace teska::testing
