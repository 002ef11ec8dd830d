#include "platform/cancellation.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace teska::platform {

namespace {

// Everything the handler touches: a sig_atomic_t, a lock-free atomic and two
// descriptors that are set once before the handler is installed.
volatile sig_atomic_t cancel_signal_number = 0;
std::atomic<pid_t> current_child_pid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);
int wakeup_read_fd = -1;
int wakeup_write_fd = -1;

constexpr int CANCEL_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

void on_cancel_signal(int signal_number) {
    const int saved_errno = errno;
    // The three signals block one another while this runs, so the test and
    // the store cannot be split by a second cancel signal.
    if (cancel_signal_number == 0) cancel_signal_number = signal_number;
    const pid_t child = current_child_pid.load(std::memory_order_relaxed);
    if (child > 0) ::kill(child, signal_number);
    if (wakeup_write_fd >= 0) {
        const char byte = 1;
        // A full pipe is already readable, which is all a waiter needs.
        [[maybe_unused]] ssize_t ignored = ::write(wakeup_write_fd, &byte, 1);
    }
    errno = saved_errno;
}

}  // namespace

void install_cancel_handlers() {
    if (wakeup_read_fd < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeup_read_fd = fds[0];
            wakeup_write_fd = fds[1];
        }
    }
    struct sigaction action = {};
    action.sa_handler = on_cancel_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : CANCEL_SIGNALS) sigaddset(&action.sa_mask, signal_number);
    // No SA_RESTART: a blocking read or wait must come back with EINTR so that
    // its caller looks at the cancellation.
    action.sa_flags = 0;
    for (int signal_number : CANCEL_SIGNALS) ::sigaction(signal_number, &action, nullptr);
}

CancelSignalsBlocked::CancelSignalsBlocked() {
    sigset_t cancel;
    sigemptyset(&cancel);
    for (int signal_number : CANCEL_SIGNALS) sigaddset(&cancel, signal_number);
    ::sigprocmask(SIG_BLOCK, &cancel, &previous_);
}

CancelSignalsBlocked::~CancelSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

int cancel_signal() { return cancel_signal_number; }

int cancel_wakeup_fd() { return wakeup_read_fd; }

void set_current_child(pid_t pid) { current_child_pid.store(pid, std::memory_order_relaxed); }

pid_t current_child() { return current_child_pid.load(std::memory_order_relaxed); }

void reset_cancellation_for_testing() {
    cancel_signal_number = 0;
    if (wakeup_read_fd < 0) return;
    char buffer[64];
    while (::read(wakeup_read_fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace teska::platform
