#pragma once

#include <signal.h>
#include <sys/types.h>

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

// Readable once a cancel signal arrived (never drained).
int cancel_wakeup_fd();

// The child that a cancel signal is forwarded to; 0 for none. Managed by
// spawn() and Child; other code has no reason to call it.
void set_current_child(pid_t pid);
pid_t current_child();

// For tests: forget an earlier cancellation.
void reset_cancellation_for_testing();

}  // namespace teska::platform
