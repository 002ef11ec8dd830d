#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>

namespace teska::platform {

// Cancellation of a render by SIGTERM, SIGINT or SIGHUP. The handler only
// records the signal, forwards it to the current child and wakes the loops
// that wait on a child (a self-pipe); the rest is done by ordinary code.
void install_cancel_handlers();

// Holds the cancel signals back while it lives (they are delivered when it
// ends), for a step that must either happen whole or not at all.
class CancelSignalsBlocked {
  public:
    CancelSignalsBlocked();
    ~CancelSignalsBlocked();
    CancelSignalsBlocked(const CancelSignalsBlocked&) = delete;
    CancelSignalsBlocked& operator=(const CancelSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

// The signal that cancelled the run, or 0.
int cancel_signal();
// Whether a cancel signal has arrived.
inline bool cancelled() { return cancel_signal() != 0; }

// Readable once a cancel signal arrived (never drained).
int cancel_wakeup_fd();

// The child that a cancel signal is forwarded to; 0 for none. Managed by
// spawn() and Child; other code has no reason to call it.
void set_current_child(pid_t pid);
pid_t current_child();

// How long after a cancel signal a write of the event stream may still wait
// for room in a pipe that its reader has stopped emptying.
inline constexpr std::chrono::milliseconds CANCELLED_WRITE_GRACE{2000};

// write_all (fd.h), except that once a cancel signal has arrived a write that
// is held up (a full pipe nobody empties) gives up: false with errno ETIMEDOUT
// as soon as it is held up later than CANCELLED_WRITE_GRACE after the signal.
// Every write is still tried, so a reading host gets a line written after the
// grace. Without a signal it waits for room as long as it takes. A write that
// blocks after the signal is interrupted by a timer at short intervals, so the
// bound holds for blocking descriptors too.
bool write_all_bounded_after_cancel(int fd, const void* data, unsigned long size);

// For tests: forget an earlier cancellation.
void reset_cancellation_for_testing();

}  // namespace teska::platform
