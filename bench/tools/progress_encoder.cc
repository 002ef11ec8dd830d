// A stand-in encoder for the progress-latency benchmark. It writes BENCH_FRAMES
// progress reports to its standard error, one every BENCH_INTERVAL_US
// microseconds on an absolute monotonic schedule, each report a whole
// "-progress" block (frame= first, then the other keys a real encoder prints)
// written with one write(2), as the real encoder flushes one block at a time.
// The CLOCK_MONOTONIC time taken just before each write is kept in memory and
// saved to BENCH_STAMPS at the end ("<frame> <ns>" per line), so timing does not
// disturb the schedule. When it has arguments, the last one is the output file
// and gets a few bytes, so the worker has something to publish.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_tools.h"

namespace {

using bench::now_ns;
using bench::write_all;

long env_number(const char* name, long fallback) {
    const char* value = std::getenv(name);
    return value ? std::atol(value) : fallback;
}

std::string progress_block(long frame, bool last) {
    char block[512];
    long us = frame * 41667;
    std::snprintf(block, sizeof block,
                  "frame=%ld\nfps=24.00\nstream_0_0_q=28.0\nbitrate=N/A\ntotal_size=%ld\n"
                  "out_time_us=%ld\nout_time_ms=%ld\nout_time=00:00:%02ld.%06ld\n"
                  "dup_frames=0\ndrop_frames=0\nspeed=1.0x\nprogress=%s\n",
                  frame, frame * 1024, us, us, (us / 1000000) % 60, us % 1000000,
                  last ? "end" : "continue");
    return block;
}

}  // namespace

int main(int argc, char** argv) {
    const long frames = env_number("BENCH_FRAMES", 2000);
    const long interval_ns = env_number("BENCH_INTERVAL_US", 1000) * 1000;
    const char* stamps_path = std::getenv("BENCH_STAMPS");
    if (!stamps_path) {
        std::fprintf(stderr, "progress_encoder: BENCH_STAMPS is not set\n");
        return 2;
    }
    if (argc > 1) {
        int out = open(argv[argc - 1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || !write_all(out, "stand-in output\n")) return 1;
        close(out);
    }

    std::vector<long long> stamps(static_cast<std::size_t>(frames));
    const long long start = now_ns() + interval_ns;
    for (long frame = 1; frame <= frames; ++frame) {
        long long due = start + (frame - 1) * interval_ns;
        timespec ts{static_cast<time_t>(due / 1000000000LL), due % 1000000000LL};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        std::string block = progress_block(frame, frame == frames);
        stamps[static_cast<std::size_t>(frame - 1)] = now_ns();
        if (!write_all(2, block)) return 1;
    }

    FILE* out = std::fopen(stamps_path, "w");
    if (!out) return 1;
    for (long frame = 1; frame <= frames; ++frame) {
        std::fprintf(out, "%ld %lld\n", frame, stamps[static_cast<std::size_t>(frame - 1)]);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
