#!/usr/bin/env python3
"""3. Progress latency: a stand-in encoder writes frame=N reports on a fixed
schedule and stamps each write; a host reads the worker's events and records,
per progress event, the time from the encoder's write to the host's read. The
reference is the same stand-in read directly by the same host code; a second
one puts a minimal relay (poll, read, one write per line) where the worker is,
to separate the machine's cost of a second hop from the worker's own; and the
worker again with everything on one CPU, which takes the cross-CPU wake-ups
out."""

import json
import os
import subprocess

import benchlib

FRAMES = 2000
INTERVAL_US = 1000


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def main():
    bench = benchlib.Bench(__doc__.splitlines()[0])
    bench.start()
    runs = bench.runs(5)

    # Preview render of one placeholder clip: no audio probe, and the stand-in
    # prober answers the frame count, so the encoder is the only real step.
    prober = bench.path("prober.sh")
    with open(prober, "w") as script:
        script.write("#!/bin/sh\necho %d\n" % FRAMES)
    os.chmod(prober, 0o755)
    manifest = bench.path("latency.json")
    with open(manifest, "w", encoding="utf-8") as out:
        json.dump({
            "protocol": 1, "render_id": "latency", "preview": True, "expected_frames": FRAMES,
            "clips": [{"clip_id": "占位", "duration_frames": FRAMES}],
            "output": bench.path("out", "latency.mp4"),
        }, out, ensure_ascii=False)
    stamps = bench.path("stamps.txt")
    env = dict(os.environ, BENCH_STAMPS=stamps, BENCH_FRAMES=str(FRAMES),
               BENCH_INTERVAL_US=str(INTERVAL_US), TESKA_FFMPEG_BIN=bench.tool("progress_encoder"),
               TESKA_FFPROBE_BIN=prober)

    def measure(read, command, stdin=None, cpu=None):
        # A stale stamp file must never stand in for a run that wrote none.
        remove(stamps)
        argv = [bench.tool("progress_host"), "--stamps", stamps, "--read", read]
        if stdin:
            argv += ["--stdin", stdin]
        pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
        line = subprocess.run(argv + ["--"] + command, stdout=subprocess.PIPE, text=True,
                              check=True, env=env, preexec_fn=pin).stdout
        return benchlib.key_values(line)

    # The host, the worker and the encoder on one CPU (children inherit the
    # affinity): what is left without wake-ups from one CPU to another.
    one_cpu = max(os.sched_getaffinity(0))
    worker, relay, direct, pinned = [], [], [], []
    for _ in range(runs):
        worker.append(measure("events", [bench.worker], stdin=manifest))
        relay.append(measure("events", [bench.tool("minimal_relay"),
                                        bench.tool("progress_encoder")]))
        direct.append(measure("frames", [bench.tool("progress_encoder")]))
        pinned.append(measure("events", [bench.worker], stdin=manifest, cpu=one_cpu))
    for result in worker + relay + pinned:
        if result["status"] != "exit:0" or result["last"] != "done":
            benchlib.fail("a relayed run did not end in done: %r" % result)
    for result in direct:
        if result["status"] != "exit:0":
            benchlib.fail("the stand-in encoder failed: %r" % result)

    def med(results, key):
        return benchlib.median([float(r[key]) for r in results])

    def total(results, key):
        return sum(int(r[key]) for r in results)

    benchlib.heading("3. Progress latency (encoder write -> host read)")
    print("  %d reports %d us apart per run, median over %d runs of each run's figure;"
          % (FRAMES, INTERVAL_US, runs))
    print("  lost/merged/duplicates are totals over all runs")
    rows = []
    for name, results in (("through teska-media", worker), ("through minimal_relay", relay),
                          ("stand-in read directly", direct),
                          ("teska-media, all on CPU %d" % one_cpu, pinned)):
        rows.append([name, "%.1f" % med(results, "p50_us"), "%.1f" % med(results, "p99_us"),
                     "%.1f" % med(results, "max_us"),
                     "%.1f" % max(float(r["max_us"]) for r in results),
                     total(results, "progress"), total(results, "lost"),
                     total(results, "merged"), total(results, "duplicates")])
    benchlib.table(["path", "p50 us", "p99 us", "max us", "worst max us", "events", "lost",
                    "merged", "dup"], rows)
    p99 = med(worker, "p99_us")
    ref99 = med(direct, "p99_us")
    print("  p99 added by the worker: %.1f us over the direct read, %.1f us over a relay that"
          % (p99 - ref99, p99 - med(relay, "p99_us")))
    print("  does nothing but poll, read and write (the same two hops, none of the work)")
    print("  pinned to one CPU, the worker's p99 is %.1f us: the rest of the unpinned figure is"
          % med(pinned, "p99_us"))
    print("  the wake-up of a process on another CPU, which the minimal relay pays as well")
    lost = total(worker, "lost")
    merged = total(worker, "merged")
    benchlib.summary("3 progress latency p99", "%.1f us" % p99,
                     "%.1f us direct, %.1f us min. relay" % (ref99, med(relay, "p99_us")),
                     "%.2f" % (p99 / ref99 if ref99 else 0), "< 1000 us, 0 lost, 0 merged",
                     benchlib.verdict(p99 < 1000 and lost == 0 and merged == 0))
    benchlib.summary("3 same, all on one CPU", "%.1f us" % med(pinned, "p99_us"),
                     "%.1f us direct" % ref99, "%.2f" % (med(pinned, "p99_us") / ref99),
                     "(diagnostic)", "lost %d, merged %d" % (total(pinned, "lost"),
                                                             total(pinned, "merged")))
    bench.finish()


if __name__ == "__main__":
    main()
