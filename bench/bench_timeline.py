#!/usr/bin/env python3
"""5. Timeline size: renders of 10, 50, 100 and 200 short clips (4 frames each,
all from one generated 1280x720 source with sound): the render's wall time, the
encoder's peak memory, threads and descriptors of the single run (the memory
rule that would chunk 200 clips is turned off with TESKA_CHUNK_CLIPS=0) (measured by a wrapper that
runs the real encoder and waits for it with wait4) and the size of the
filter-graph argument. Then the limits: the clip count at which the graph no
longer fits in one argument (found by bisection with stand-in tools; the real
tools at that count show the worker rendering in chunks instead), the clip count at which the encoder's memory
exceeds this machine's (from the measured growth; the worker's handling of an
encoder killed for memory is checked under an emulated smaller machine), and
the worker's own cost for a 1,000-clip manifest."""

import json
import os
import resource
import subprocess

import benchlib

SIZES = [10, 50, 100, 200]
CLIP_FRAMES = 4
MAX_ARG_STRLEN = 32 * 4096  # Linux: one argument, its NUL included
HANG_TIMEOUT = 600


def generate_source(bench):
    source = bench.path("source.mp4")
    subprocess.run([bench.ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=1280x720:r=24:d=4", "-f", "lavfi", "-i",
                    "sine=f=330:r=48000:d=4", "-ac", "2", "-c:v", "libx264", "-preset",
                    "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", source],
                   check=True)
    return source


def write_manifest(bench, name, clips, source, output=True):
    path = bench.path(name + ".json")
    entries = []
    for i in range(clips):
        start = (i % 20) * CLIP_FRAMES
        entries.append({"clip_id": "c%04d" % i, "shot_id": "镜头%04d" % i, "source": source,
                        "source_frames": [start, start + CLIP_FRAMES]})
    manifest = {"protocol": 1, "render_id": name, "expected_frames": clips * CLIP_FRAMES,
                "profile": {"width": 1280, "height": 720, "fps": [24, 1]}, "clips": entries}
    if output:
        manifest["output"] = bench.path("out", name + ".mp4")
    with open(path, "w", encoding="utf-8") as out:
        json.dump(manifest, out, ensure_ascii=False)
    return path


def wrap_log(path):
    with open(path) as log:
        lines = log.read().splitlines()
    return [benchlib.key_values(line) for line in lines]


def mem_available_kib():
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def fit(points):
    """Least-squares line through (x, y) points: returns (intercept, slope)."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    slope = sum((x - mx) * (y - my) for x, y in points) / sum((x - mx) ** 2 for x, _ in points)
    return my - slope * mx, slope


def render_sizes(bench, source, runs_small, runs_large):
    log = bench.path("wrap.log")
    # The memory rule off: this measures the single run itself.
    env = {"TESKA_FFMPEG_BIN": bench.tool("rss_wrap"), "BENCH_WRAP_REAL": bench.ffmpeg,
           "BENCH_WRAP_LOG": log, "TESKA_FFPROBE_BIN": bench.ffprobe, "TESKA_CHUNK_CLIPS": "0"}
    rows, results = [], {}
    for clips in SIZES:
        runs = runs_small if clips <= 50 else runs_large
        if len(results) >= 2:
            intercept, slope = fit([(n, r["rss"]) for n, r in results.items()])
            need = intercept + slope * clips
            # Never drive a shared machine into its out-of-memory killer.
            if need * 1.25 + 2 * 1048576 > mem_available_kib():
                print("  %d clips skipped: the encoder would need about %.1f GiB, %.1f GiB free"
                      % (clips, need / 1048576, mem_available_kib() / 1048576))
                continue
            env["BENCH_WRAP_RSS_LIMIT_KIB"] = str(mem_available_kib() - 2 * 1048576)
        manifest = write_manifest(bench, "timeline-%d" % clips, clips, source)
        out = bench.path("timeline-%d.out" % clips)
        if os.path.exists(log):
            os.remove(log)
        worker = []
        for _ in range(runs):
            run = bench.run_stats([bench.worker], stdin=manifest, stdout=out, env=env,
                                  timeout=HANG_TIMEOUT)[0]
            event = benchlib.last_event(out)
            if wrap_log(log)[-1]["killed"] == "1":
                break
            if run.status != "exit:0" or event.get("type") != "done" \
                    or event.get("frames") != clips * CLIP_FRAMES:
                benchlib.fail("the %d-clip render ended with %s, last event %r"
                              % (clips, run.status, event))
            worker.append(run)
        encoder = wrap_log(log)
        if encoder[-1]["killed"] == "1":
            print("  %d clips skipped: the encoder passed the safety budget of %.1f GiB (the"
                  " machine's free memory less 2 GiB) and was stopped" % (clips, int(
                      env["BENCH_WRAP_RSS_LIMIT_KIB"]) / 1048576))
            continue
        wall = benchlib.median([r.wall_ns for r in worker])
        enc_wall = benchlib.median([int(e["wall_ns"]) for e in encoder])
        rss = benchlib.median([int(e["maxrss_kib"]) for e in encoder])
        result = {"wall": wall, "enc_wall": enc_wall, "rss": rss,
                  "graph": int(encoder[0]["graph_bytes"]), "args": int(encoder[0]["args_bytes"]),
                  "threads": max(int(e["threads"]) for e in encoder),
                  "fds": max(int(e["fds"]) for e in encoder)}
        results[clips] = result
        rows.append([clips, runs, "%.2f" % (wall / 1e9), "%.2f" % (enc_wall / 1e9),
                     "%.2f" % ((wall - enc_wall) / 1e9), "%.0f" % benchlib.mib(rss),
                     "%.1f" % (benchlib.mib(rss) / clips), result["threads"], result["fds"],
                     result["graph"], "%.1f%%" % (100.0 * (result["graph"] + 1) / MAX_ARG_STRLEN)])
    benchlib.table(["clips", "runs", "render s", "encoder s", "rest s", "enc RSS MiB",
                    "MiB/clip", "threads", "fds", "graph bytes", "of 128 KiB"], rows)
    print("  render s: the worker's whole run; rest s: render minus encoder (mostly the one")
    print("  audio probe per clip, run one after another, and the final frame count)")
    return results


def stand_in_tools(bench):
    """A prober that reports sound for every source (as the real one does for
    this source) and an encoder that only creates its output and notes the
    graph's length: enough to learn whether the encoder could be started."""
    prober = bench.path("stand-in-prober")
    with open(prober, "w") as script:
        script.write("#!/bin/sh\necho audio\n")
    encoder = bench.path("stand-in-encoder")
    with open(encoder, "w") as script:
        # A chunked render (the worker's answer to a graph that does not fit)
        # leaves a mark.
        script.write('#!/bin/bash\nprev=\nfor a; do\n'
                     '  [ "$prev" = -filter_complex ] && printf %%s "${#a}" > %s\n'
                     '  [ "$a" = pcm_f32le ] && : > %s\n'
                     '  prev=$a\ndone\n: > "$prev"\n'
                     % (bench.path("graph-length"), bench.path("chunked")))
    for path in (prober, encoder):
        os.chmod(path, 0o755)
    return prober, encoder


def attempt(bench, clips, source, encoder, prober):
    """One worker run; returns (exit status, last event)."""
    manifest = write_manifest(bench, "limit-%d" % clips, clips, source)
    out = bench.path("limit.out")
    env = {"TESKA_FFMPEG_BIN": encoder, "TESKA_FFPROBE_BIN": prober, "LC_ALL": "C",
           "TESKA_CHUNK_CLIPS": "0"}
    run = bench.run_stats([bench.worker], stdin=manifest, stdout=out, env=env,
                          timeout=HANG_TIMEOUT)[0]
    return run.status, benchlib.last_event(out)


def argument_limit(bench, source):
    prober, encoder = stand_in_tools(bench)

    def fits(clips):
        if os.path.exists(bench.path("chunked")):
            os.remove(bench.path("chunked"))
        status, event = attempt(bench, clips, source, encoder, prober)
        if os.path.exists(bench.path("chunked")):
            return False
        if status == "exit:0" and event.get("type") == "done":
            return True
        benchlib.fail("%d clips with stand-in tools: %s, %r" % (clips, status, event))

    low, high = 200, 400
    while fits(high):
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        if fits(middle):
            low = middle
        else:
            high = middle
    fits(low)
    with open(bench.path("graph-length")) as length:
        graph_at_low = int(length.read())
    # The real tools at the first count that does not fit: the system would
    # refuse to start the single run, so the worker renders in chunks.
    status, event = attempt(bench, high, source, bench.ffmpeg, bench.ffprobe)
    return low, high, graph_at_low, status, event


def emulated_memory_limit(bench, source, results):
    """50 clips under a memory budget of half their measured peak: the wrapper
    kills the encoder there, as the kernel would on a machine that size."""
    clips = 50
    budget = results[clips]["rss"] // 2
    manifest = write_manifest(bench, "oom-%d" % clips, clips, source)
    out = bench.path("oom.out")
    env = {"TESKA_FFMPEG_BIN": bench.tool("rss_wrap"), "BENCH_WRAP_REAL": bench.ffmpeg,
           "BENCH_WRAP_LOG": bench.path("oom.log"), "BENCH_WRAP_RSS_LIMIT_KIB": str(budget),
           "TESKA_FFPROBE_BIN": bench.ffprobe, "TESKA_CHUNK_CLIPS": "0"}
    run = bench.run_stats([bench.worker], stdin=manifest, stdout=out, env=env,
                          timeout=HANG_TIMEOUT)[0]
    event = benchlib.last_event(out)
    output = bench.path("out", "oom-%d.mp4" % clips)
    leftovers = [f for f in os.listdir(os.path.dirname(output)) if f.startswith("oom-")]
    killed = wrap_log(bench.path("oom.log"))[-1]["killed"] == "1"
    return clips, budget, run, event, killed, leftovers


def validate_only(bench, source, runs):
    manifest = write_manifest(bench, "validate-1000", 1000, source, output=False)
    out = bench.path("validate.out")
    result = bench.run_stats([bench.worker], runs=runs, stdin=manifest, stdout=out)
    event = benchlib.last_event(out)
    if any(r.status != "exit:0" for r in result) or event.get("type") != "validated":
        benchlib.fail("the 1,000-clip manifest was not validated: %r" % event)
    return (benchlib.median([r.wall_ns for r in result]),
            benchlib.median([r.rss_kib for r in result]), os.path.getsize(manifest))


def main():
    bench = benchlib.Bench(__doc__.splitlines()[0])
    bench.add_argument("--runs-large", type=int, default=1,
                       help="runs for 100 and 200 clips (default 1: about a minute each)")
    args = bench.start()
    runs_small = bench.runs(3)
    source = generate_source(bench)
    os.makedirs(bench.path("out"), exist_ok=True)

    benchlib.heading("5. Timeline size (clips of %d frames, one 1280x720 source with sound)"
                     % CLIP_FRAMES)
    print("  median of %d runs for 10 and 50 clips, %d for 100 and 200 (column runs)"
          % (runs_small, args.runs_large))
    results = render_sizes(bench, source, runs_small, args.runs_large)

    print()
    low, high, graph_low, status, event = argument_limit(bench, source)
    print("  argument limit: %d clips fit (graph %d bytes), %d do not: the graph passes"
          % (low, graph_low, high))
    print("  MAX_ARG_STRLEN (%d bytes with its NUL). With the real tools at %d clips the"
          % (MAX_ARG_STRLEN, high))
    print("  worker renders in chunks instead: status %s, %s, frames %s of %d"
          % (status.split(":")[1], event.get("type"), event.get("frames"), high * CLIP_FRAMES))
    arg_ok = status == "exit:0" and event.get("type") == "done" \
        and event.get("frames") == high * CLIP_FRAMES

    measured = sorted(results.items())
    intercept, slope = fit([(n, r["rss"]) for n, r in measured])
    with open("/proc/meminfo") as info:
        total_kib = int(info.readline().split()[1])
    mem_clips = int((total_kib - intercept) / slope)
    _, thread_slope = fit([(n, r["threads"]) for n, r in measured])
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    nproc = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    fd_intercept, fd_slope = fit([(n, r["fds"]) for n, r in measured])
    print("  encoder memory: %.1f MiB per clip (+%.0f MiB); this machine has %.1f GiB, so the"
          % (slope / 1024, intercept / 1024, total_kib / 1048576))
    with open("/proc/sys/kernel/pid_max") as text:
        pid_max = int(text.read())
    print("  encoder would need all of it at about %d clips. Threads: %.1f per clip (user limit"
          % (mem_clips, thread_slope))
    print("  %s%s; the system's pid_max %d allows about %d clips);"
          % ("none" if nproc == resource.RLIM_INFINITY else nproc,
             ", not applied to root" if os.geteuid() == 0 else "", pid_max,
             pid_max / thread_slope))
    print("  descriptors: %.2f per clip (soft limit %d, reached at about %d clips)."
          % (fd_slope, nofile, (nofile - fd_intercept) / fd_slope if fd_slope > 0 else 0))
    first = "memory" if mem_clips < high else "the argument size"
    print("  First limit on this machine: %s (memory at ~%d clips, argument at %d)."
          % (first, mem_clips, high))

    clips, budget, run, oom_event, killed, leftovers = emulated_memory_limit(bench, source,
                                                                            results)
    print("  memory limit, emulated: %d clips with the encoder killed at %.0f MiB: worker %s,"
          % (clips, budget / 1024, run.status))
    print("  %s %s \"%s\"; encoder killed by the budget: %s; files left: %s"
          % (oom_event.get("type"), oom_event.get("code"), oom_event.get("message"),
             "yes" if killed else "no", leftovers or "none"))
    oom_ok = run.status == "exit:3" and oom_event.get("code") == "RENDER_FAILED" and killed \
        and not leftovers

    print()
    wall, rss, size = validate_only(bench, source, bench.runs(7))
    biggest = results[max(results)]
    print("  worker alone, 1,000-clip manifest with output absent (%d bytes, one stat per clip):"
          % size)
    print("  %.1f ms, peak RSS %.1f MiB (median of %d), against the encoder's %.1f s and %.0f MiB"
          % (benchlib.ms(wall), benchlib.mib(rss), bench.runs(7), biggest["enc_wall"] / 1e9,
             benchlib.mib(biggest["rss"])))
    print("  at %d clips" % max(results))

    benchlib.summary("5 render, %d clips" % max(results), "%.1f s" % (biggest["wall"] / 1e9),
                     "%.1f s encoder" % (biggest["enc_wall"] / 1e9),
                     "%.2f" % (biggest["wall"] / biggest["enc_wall"]), "report",
                     "enc %.0f MiB" % benchlib.mib(biggest["rss"]))
    benchlib.summary("5 limit", "%s first" % first, "mem ~%d, arg %d clips" % (mem_clips, high),
                     "-", "arg: chunks; mem: error, status 3", benchlib.verdict(arg_ok and oom_ok))
    benchlib.summary("5 worker, 1000 clips validate", "%.1f ms %.1f MiB"
                     % (benchlib.ms(wall), benchlib.mib(rss)),
                     "encoder %.0f MiB" % benchlib.mib(biggest["rss"]),
                     "%.4f" % (rss / biggest["rss"]), "negligible",
                     benchlib.verdict(rss * 100 < biggest["rss"]))
    bench.finish()


if __name__ == "__main__":
    main()
