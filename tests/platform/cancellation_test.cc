/*
 * Raises real signals in the test process and checks that the first one is recorded, wakes a
 * poller and reaches the child, whether it was already running or starts later. Handlers must be
 * in place before each raise, since an unhandled SIGHUP, SIGINT or SIGTERM would end the test
 * process. Where timing matters, the script prints "ready" and the test waits for it before
 * raising.
 */
#include "platform/cancellation.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <string>
#include <variant>

#include "platform/process.h"
#include "support/child_support.h"
#include "support/harness.h"

namespace teska::platform {
namespace {

using teska::testing::read_until;
using teska::testing::TempDir;
using teska::testing::wait_ok;

class CancellationTest : public teska::testing::CancelHandlersTest {
  protected:
    // Standard output is discarded, so scripts report on standard error. A failed spawn is
    // recorded and yields a default Child.
    Child start(const std::string& body) {
        auto spawned =
            spawn(Command{dir_.write_script("tool", body), {}}, InputMode::Empty, OutputMode::Null);
        if (auto* failure = std::get_if<OsError>(&spawned)) {
            ADD_FAILURE() << "spawn failed: " << failure->message;
            return Child();
        }
        return std::get<Child>(std::move(spawned));
    }

    static bool wakeup_readable() {
        // The zero timeout makes this a pure check: it neither blocks nor consumes what made the
        // descriptor readable.
        pollfd fd{cancel_wakeup_fd(), POLLIN, 0};
        return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
    }

    TempDir dir_;
};

TEST_F(CancellationTest, FirstSignalWinsAndWakesWaiters) {
    EXPECT_EQ(cancel_signal(), 0);
    EXPECT_FALSE(wakeup_readable());
    ::raise(SIGHUP);
    ::raise(SIGTERM);
    EXPECT_EQ(cancel_signal(), SIGHUP);
    EXPECT_TRUE(wakeup_readable());
    reset_cancellation_for_testing();
    EXPECT_EQ(cancel_signal(), 0);
    EXPECT_FALSE(wakeup_readable());
}

TEST_F(CancellationTest, SignalDuringReadIsForwardedToTheRunningChild) {
    Child child = start("echo ready >&2\nexec sleep 60\n");
    read_until(child, child.stderr_pipe(), "ready");
    EXPECT_EQ(current_child(), child.pid());
    ::raise(SIGINT);
    // The child ends of the forwarded signal, which ends its stream.
    char buffer[64];
    EXPECT_EQ(child.read(child.stderr_pipe(), buffer, sizeof buffer), 0);
    EXPECT_EQ(wait_ok(child), (ExitStatus{true, SIGINT}));
    EXPECT_EQ(cancel_signal(), SIGINT);
    EXPECT_EQ(current_child(), 0);
}

TEST_F(CancellationTest, ChildStartedAfterTheSignalGetsItToo) {
    ::raise(SIGTERM);
    // No signal arrives after this point, so the recorded one has to be passed on; otherwise the
    // sleep would run its full 60 seconds and exit normally.
    Child child = start("exec sleep 60\n");
    EXPECT_EQ(wait_ok(child), (ExitStatus{true, SIGTERM}));
    EXPECT_EQ(current_child(), 0);
}

TEST_F(CancellationTest, WaitEscalatesToSigkillForAChildIgnoringTheSignal) {
    // An ignored signal stays ignored across exec, so the sleep is as deaf to SIGTERM as the shell
    // was.
    Child child = start("trap '' TERM\necho ready >&2\nexec sleep 60\n");
    read_until(child, child.stderr_pipe(), "ready");
    ::raise(SIGTERM);
    // Waiting without reading: wait itself must send SIGKILL after the grace.
    EXPECT_EQ(wait_ok(child), (ExitStatus{true, SIGKILL}));
    EXPECT_EQ(current_child(), 0);
}

TEST_F(CancellationTest, RunCollectEndsWhenCancelled) {
    const std::string script = dir_.write_script("slow", "echo partial\nexec sleep 60\n");
    // The signal comes before the start here; the collected run must still end.
    ::raise(SIGHUP);
    auto result = run_collect(Command{script, {}}, InputMode::Empty, OutputMode::Collect);
    ASSERT_TRUE(std::holds_alternative<Collected>(result));
    // Only the status is compared, because the signal may end the script before or after it prints
    // "partial".
    EXPECT_EQ(std::get<Collected>(result).status, (ExitStatus{true, SIGHUP}));
}

}  // namespace
}  // namespace teska::platform
