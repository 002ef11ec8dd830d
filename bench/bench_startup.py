#!/usr/bin/env python3
"""4. Start-up: `teska-media --version` against `/bin/true`, whole process, with
a minimal C++ program linked like the worker as a second reference."""

import benchlib

VERSION_LINE = '{"name":"teska-media","protocol":1,"version":"0.1.0"}\n'
BLOCK = 25


def main():
    bench = benchlib.Bench(__doc__.splitlines()[0])
    bench.start()
    runs = bench.runs(300)
    blocks = max(1, runs // BLOCK)
    out = bench.path("version.out")
    worker_runs, true_runs, hello_runs = [], [], []
    # Blocks of runs, alternating, so a change in machine load hits both sides.
    for _ in range(blocks):
        worker_runs += bench.run_stats([bench.worker, "--version"], runs=BLOCK, stdout=out)
        true_runs += bench.run_stats(["/bin/true"], runs=BLOCK)
        hello_runs += bench.run_stats([bench.tool("cxx_hello")], runs=BLOCK)
    with open(out, encoding="utf-8") as text:
        if text.read() != VERSION_LINE or any(r.status != "exit:0" for r in worker_runs):
            benchlib.fail("teska-media --version did not print its version record")

    wall = benchlib.median([r.wall_ns for r in worker_runs])
    ref = benchlib.median([r.wall_ns for r in true_runs])
    rss = int(benchlib.median([r.rss_kib for r in worker_runs]))
    ref_rss = int(benchlib.median([r.rss_kib for r in true_runs]))
    hello = benchlib.median([r.wall_ns for r in hello_runs])
    benchlib.heading("4. Start-up (whole process, spawn to reaped)")
    print("  median of %d runs each, in alternating blocks of %d" % (blocks * BLOCK, BLOCK))
    benchlib.table(["command", "median us", "p10 us", "p90 us", "peak RSS KiB"], [
        ["teska-media --version", "%.0f" % (wall / 1e3), "%.0f" % pct(worker_runs, 0.1),
         "%.0f" % pct(worker_runs, 0.9), rss],
        ["/bin/true", "%.0f" % (ref / 1e3), "%.0f" % pct(true_runs, 0.1),
         "%.0f" % pct(true_runs, 0.9), ref_rss],
        ["C++ hello (shared libstdc++)", "%.0f" % (hello / 1e3), "%.0f" % pct(hello_runs, 0.1),
         "%.0f" % pct(hello_runs, 0.9),
         int(benchlib.median([r.rss_kib for r in hello_runs]))],
    ])
    print("  difference to /bin/true: %.0f us (ratio %.2f); to the C++ hello: %.0f us"
          % ((wall - ref) / 1e3, wall / ref, (wall - hello) / 1e3))
    benchlib.summary("4 start-up --version", "%.0f us" % (wall / 1e3),
                     "%.0f us /bin/true" % (ref / 1e3), "%.2f" % (wall / ref),
                     "report the difference", "%+.0f us" % ((wall - ref) / 1e3))
    bench.finish()


def pct(runs, p):
    values = sorted(r.wall_ns for r in runs)
    return values[min(len(values) - 1, int(p * len(values)))] / 1e3


if __name__ == "__main__":
    main()
