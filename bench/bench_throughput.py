#!/usr/bin/env python3
"""1. Manifest throughput: `teska-media < manifest` (validate only, whole
process) against a RapidJSON DOM parse of the same file (whole process), for
1,000, 10,000 and 100,000 clips, with the worker's peak resident memory beside
the manifest's size."""

import os

import benchlib
import gen_manifest

SIZES = [1_000, 10_000, 100_000]


def check_worker(bench, out, clips):
    events = benchlib.events_of(out)
    types = [e.get("type") if isinstance(e, dict) else e for e in events]
    if types != ["accepted", "progress", "validated"] or events[-1].get("clips") != clips:
        benchlib.fail("the worker did not validate the %d-clip manifest: %r" % (clips, events))


def main():
    bench = benchlib.Bench(__doc__.splitlines()[0])
    bench.start()
    runs = bench.runs(7)
    benchlib.heading("1. Manifest throughput (validate only, whole process)")
    print("  median of %d runs, worker and reference alternating; sources are null, so" % runs)
    print("  validation does no file-system work per clip; peak RSS is the child's ru_maxrss")

    rows = []
    results = {}
    for clips in SIZES:
        manifest = bench.path("manifest-%d.json" % clips)
        text, _ = gen_manifest.manifest_text(clips)
        with open(manifest, "wb") as out:
            out.write(text.encode("utf-8"))
        size = os.path.getsize(manifest)
        worker_out = bench.path("worker-%d.out" % clips)
        ref_out = bench.path("ref-%d.out" % clips)
        worker_runs, ref_runs = [], []
        for _ in range(runs):
            worker_runs += bench.run_stats([bench.worker], stdin=manifest, stdout=worker_out)
            ref_runs += bench.run_stats([bench.tool("rapidjson_parse")], stdin=manifest,
                                        stdout=ref_out)
        for run in worker_runs:
            if run.status != "exit:0":
                benchlib.fail("the worker ended with %s on %d clips" % (run.status, clips))
        check_worker(bench, worker_out, clips)
        with open(ref_out) as out:
            if out.read().strip() != str(clips) or any(r.status != "exit:0" for r in ref_runs):
                benchlib.fail("the reference did not parse the %d-clip manifest" % clips)

        wall = benchlib.median([r.wall_ns for r in worker_runs])
        ref_wall = benchlib.median([r.wall_ns for r in ref_runs])
        rss = benchlib.median([r.rss_kib for r in worker_runs])
        ref_rss = benchlib.median([r.rss_kib for r in ref_runs])
        results[clips] = (wall, ref_wall, rss, size)
        rows.append([
            clips, "%.2f" % (size / 1e6), "%.1f" % benchlib.ms(wall),
            "%.1f" % benchlib.ms(ref_wall), "%.2f" % (wall / ref_wall),
            "%.1f" % (size / 1e6 / (wall / 1e9)), "%.1f" % benchlib.mib(rss),
            "%.2f" % (rss * 1024 / size), "%.1f" % benchlib.mib(ref_rss),
        ])
    floor = bench.run_stats(["/bin/true"])[0].rss_kib
    benchlib.table(["clips", "MB", "worker ms", "ref ms", "ratio", "worker MB/s", "worker RSS MiB",
                    "RSS/size", "ref RSS MiB"], rows)

    print("  (ru_maxrss has a floor of %.1f MiB here, the runner's own peak that exec leaves in"
          % benchlib.mib(floor))
    print("  the child: /bin/true shows it; it dominates the 1,000-clip RSS/size)")
    print()
    print("  growth: cost per clip, whole run and between sizes (the step removes start-up)")
    growth = []
    previous = None
    for clips in SIZES:
        wall, ref_wall, _, _ = results[clips]
        step = ref_step = "-"
        if previous:
            p_clips, p_wall, p_ref = previous
            step = "%.2f" % ((wall - p_wall) / 1e3 / (clips - p_clips))
            ref_step = "%.2f" % ((ref_wall - p_ref) / 1e3 / (clips - p_clips))
        growth.append([clips, "%.2f" % (wall / 1e3 / clips), step, ref_step])
        previous = (clips, wall, ref_wall)
    benchlib.table(["clips", "worker us/clip", "worker step us/clip", "ref step us/clip"], growth)

    wall, ref_wall, rss, size = results[SIZES[-1]]
    ratio = wall / ref_wall
    benchlib.summary("1 manifest time (100k clips)", "%.1f ms" % benchlib.ms(wall),
                     "%.1f ms RapidJSON" % benchlib.ms(ref_wall), "%.2f" % ratio, "<= 1.0",
                     benchlib.verdict(ratio <= 1.0))
    mem_ratio = rss * 1024 / size
    benchlib.summary("1 manifest peak RSS (100k)", "%.1f MiB" % benchlib.mib(rss),
                     "%.1f MiB file" % (size / 1048576), "%.2f" % mem_ratio, "< 2.0",
                     benchlib.verdict(mem_ratio < 2.0))
    bench.finish()


if __name__ == "__main__":
    main()
