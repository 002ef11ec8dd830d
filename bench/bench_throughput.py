#!/usr/bin/env python3
"""1. Manifest throughput: `teska-media` fed a validate-only manifest through a
pipe (as a host does) and from a file (whole process), against a RapidJSON DOM
parse of the same input fed the same way (whole process), for 1,000, 10,000,
100,000 and 400,000 clips, with the worker's peak resident memory beside the
manifest's size."""

import os

import benchlib
import gen_manifest

SIZES = [1_000, 10_000, 100_000, 400_000]


def check_worker(bench, out, clips):
    events = benchlib.events_of(out)
    types = [e.get("type") if isinstance(e, dict) else e for e in events]
    if types != ["accepted", "progress", "validated"] or events[-1].get("clips") != clips:
        benchlib.fail("the worker did not validate the %d-clip manifest: %r" % (clips, events))


FEEDS = ["pipe", "file"]


def measure(bench, runs, clips, manifest, feed):
    """Median wall time and peak RSS of the worker and of the reference, fed the
    manifest the same way, in alternating runs; every run's output checked."""
    stdin = {"pipe": {"stdin_pipe": manifest}, "file": {"stdin": manifest}}[feed]
    worker_out = bench.path("worker-%d-%s.out" % (clips, feed))
    ref_out = bench.path("ref-%d-%s.out" % (clips, feed))
    worker_runs, ref_runs = [], []
    for _ in range(runs):
        worker_runs += bench.run_stats([bench.worker], stdout=worker_out, **stdin)
        ref_runs += bench.run_stats([bench.tool("rapidjson_parse")], stdout=ref_out, **stdin)
    for run in worker_runs:
        if run.status != "exit:0":
            benchlib.fail("the worker ended with %s on %d clips (%s)" % (run.status, clips, feed))
    check_worker(bench, worker_out, clips)
    with open(ref_out) as out:
        if out.read().strip() != str(clips) or any(r.status != "exit:0" for r in ref_runs):
            benchlib.fail("the reference did not parse the %d-clip manifest (%s)" % (clips, feed))
    return (benchlib.median([r.wall_ns for r in worker_runs]),
            benchlib.median([r.wall_ns for r in ref_runs]),
            benchlib.median([r.rss_kib for r in worker_runs]),
            benchlib.median([r.rss_kib for r in ref_runs]))


def main():
    bench = benchlib.Bench(__doc__.splitlines()[0])
    bench.start()
    runs = bench.runs(7)
    benchlib.heading("1. Manifest throughput (validate only, whole process)")
    print("  median of %d runs, worker and reference alternating; sources are null, so" % runs)
    print("  validation does no file-system work per clip; peak RSS is the child's ru_maxrss.")
    print("  pipe: a feeder process writes the manifest into a pipe, as a host does (its time")
    print("  counts, its memory does not); file: standard input is the file itself")

    rows = []
    results = {}
    for clips in SIZES:
        manifest = bench.path("manifest-%d.json" % clips)
        text, _ = gen_manifest.manifest_text(clips)
        with open(manifest, "wb") as out:
            out.write(text.encode("utf-8"))
        del text
        size = os.path.getsize(manifest)
        for feed in FEEDS:
            wall, ref_wall, rss, ref_rss = measure(bench, runs, clips, manifest, feed)
            results[(clips, feed)] = (wall, ref_wall, rss, size)
            rows.append([
                clips, feed, "%.2f" % (size / 1e6), "%.1f" % benchlib.ms(wall),
                "%.1f" % benchlib.ms(ref_wall), "%.2f" % (wall / ref_wall),
                "%.1f" % (size / 1e6 / (wall / 1e9)), "%.1f" % benchlib.mib(rss),
                "%.2f" % (rss * 1024 / size), "%.1f" % benchlib.mib(ref_rss),
            ])
        os.remove(manifest)
    floor = bench.run_stats(["/bin/true"])[0].rss_kib
    benchlib.table(["clips", "feed", "MB", "worker ms", "ref ms", "ratio", "worker MB/s",
                    "worker RSS MiB", "RSS/size", "ref RSS MiB"], rows)

    print("  (ru_maxrss has a floor of %.1f MiB here, the runner's own peak that exec leaves in"
          % benchlib.mib(floor))
    print("  the child: /bin/true shows it; it dominates the 1,000-clip RSS/size)")
    print()
    print("  growth: cost per clip, whole run and between sizes (the step removes start-up)")
    growth = []
    for feed in FEEDS:
        previous = None
        for clips in SIZES:
            wall, ref_wall, _, _ = results[(clips, feed)]
            step = ref_step = "-"
            if previous:
                p_clips, p_wall, p_ref = previous
                step = "%.2f" % ((wall - p_wall) / 1e3 / (clips - p_clips))
                ref_step = "%.2f" % ((ref_wall - p_ref) / 1e3 / (clips - p_clips))
            growth.append([clips, feed, "%.2f" % (wall / 1e3 / clips), step, ref_step])
            previous = (clips, wall, ref_wall)
    benchlib.table(["clips", "feed", "worker us/clip", "worker step us/clip",
                    "ref step us/clip"], growth)

    for clips, feed, label in [(100_000, "pipe", "100k"), (400_000, "pipe", "400k"),
                               (100_000, "file", "100k")]:
        wall, ref_wall, _, _ = results[(clips, feed)]
        ratio = wall / ref_wall
        benchlib.summary("1 manifest time (%s clips, %s)" % (label, feed),
                         "%.1f ms" % benchlib.ms(wall),
                         "%.1f ms RapidJSON" % benchlib.ms(ref_wall), "%.2f" % ratio, "<= 1.0",
                         benchlib.verdict(ratio <= 1.0))
    for feed in FEEDS:
        _, _, rss, size = results[(100_000, feed)]
        mem_ratio = rss * 1024 / size
        benchlib.summary("1 manifest peak RSS (100k, %s)" % feed, "%.1f MiB" % benchlib.mib(rss),
                         "%.1f MiB file" % (size / 1048576), "%.2f" % mem_ratio, "< 2.0",
                         benchlib.verdict(mem_ratio < 2.0))
    bench.finish()


if __name__ == "__main__":
    main()
