#include "platform/cancellation.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace teska::platform {

namespace {

// Everything the handlers touch: sig_atomic_t flags, lock-free atomics, two
// descriptors and a timer that are set once before the handlers are installed.
volatile sig_atomic_t cancel_signal_number = 0;
std::atomic<pid_t> current_child_pid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);
int wakeup_read_fd = -1;
int wakeup_write_fd = -1;
// Monotonic time of the first cancel signal, in nanoseconds.
std::atomic<long long> cancelled_at_ns{0};
static_assert(std::atomic<long long>::is_always_lock_free);
// Set while write_all_bounded_after_cancel runs: a cancel signal then starts the
// interrupting timer itself, so no window is left between a check of the
// signal and the blocking write that follows it.
volatile sig_atomic_t guarded_write_running = 0;
timer_t write_timer{};
bool write_timer_created = false;

constexpr int CANCEL_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
// How often a guarded write is interrupted to look at its deadline.
constexpr long WRITE_TICK_NS = 100'000'000;

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

enum class WriteTimer { Ticking, Stopped };

void set_write_timer(WriteTimer state) {
    if (!write_timer_created) return;
    itimerspec spec{};
    if (state == WriteTimer::Ticking) spec.it_value = spec.it_interval = timespec{0, WRITE_TICK_NS};
    ::timer_settime(write_timer, 0, &spec, nullptr);  // async-signal-safe
}

// Its only job is to exist: the signal interrupts a blocked write (EINTR).
void on_write_tick(int) {}

void on_cancel_signal(int signal_number) {
    const int saved_errno = errno;
    // The three signals block one another while this runs, so the test and
    // the store cannot be split by a second cancel signal.
    if (cancel_signal_number == 0) {
        cancelled_at_ns.store(monotonic_ns(), std::memory_order_relaxed);
        cancel_signal_number = signal_number;
    }
    if (guarded_write_running) set_write_timer(WriteTimer::Ticking);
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
    struct sigaction tick = {};
    tick.sa_handler = on_write_tick;
    sigemptyset(&tick.sa_mask);
    tick.sa_flags = 0;  // no SA_RESTART: the write must come back
    ::sigaction(SIGALRM, &tick, nullptr);
    if (!write_timer_created) {
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        write_timer_created = ::timer_create(CLOCK_MONOTONIC, &event, &write_timer) == 0;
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

namespace {

bool past_write_deadline() {
    const long long grace_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(CANCELLED_WRITE_GRACE).count();
    return monotonic_ns() - cancelled_at_ns.load(std::memory_order_relaxed) >= grace_ns;
}

// Marks a guarded write for the cancel handler and stops the timer after it.
class GuardedWrite {
  public:
    GuardedWrite() {
        guarded_write_running = 1;
        if (cancel_signal_number != 0) set_write_timer(WriteTimer::Ticking);
    }
    ~GuardedWrite() {
        guarded_write_running = 0;
        set_write_timer(WriteTimer::Stopped);
    }
    GuardedWrite(const GuardedWrite&) = delete;
    GuardedWrite& operator=(const GuardedWrite&) = delete;
};

}  // namespace

bool write_all_bounded_after_cancel(int fd, const void* data, unsigned long size) {
    GuardedWrite guard;
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, next, size);
        if (n >= 0) {
            next += n;
            size -= static_cast<unsigned long>(n);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking descriptor: wait for room; a signal or the timer
            // ends the wait early, like a blocking write's.
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, -1) >= 0) continue;
        }
        if (errno != EINTR) return false;
        // Every write is tried at least once, so a host that reads still gets
        // a line written after the grace; only one that is held up gives up.
        if (cancel_signal_number != 0 && past_write_deadline()) {
            errno = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

void reset_cancellation_for_testing() {
    cancel_signal_number = 0;
    cancelled_at_ns.store(0, std::memory_order_relaxed);
    set_write_timer(WriteTimer::Stopped);
    if (wakeup_read_fd < 0) return;
    char buffer[64];
    while (::read(wakeup_read_fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace teska::platform
