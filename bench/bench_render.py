#!/usr/bin/env python3
"""2. Render overhead: the worker renders a reference timeline (three clips of
generated 1280x720 media, 10 s in all: a source with sound, a placeholder, a
source without sound) against a shell script that runs the very same tool
commands one after another. The commands are recorded from a worker run with
stand-in tools that log their arguments and exec the real ones, so the script
is the worker's own command list, byte for byte."""

import json
import os
import shlex
import subprocess

import benchlib

FPS = 24
EXPECTED_FRAMES = 240


def generate_media(bench):
    """Two 5 s 1280x720 sources, made once per run of the benchmark."""
    with_audio = bench.path("media", "with-audio.mp4")
    without_audio = bench.path("media", "without-audio.mp4")
    os.makedirs(os.path.dirname(with_audio), exist_ok=True)
    common = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"]
    subprocess.run([bench.ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=1280x720:r=24:d=5", "-f", "lavfi", "-i",
                    "sine=f=440:r=48000:d=5", "-ac", "2"] + common +
                   ["-c:a", "aac", "-shortest", with_audio], check=True)
    subprocess.run([bench.ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=s=1280x720:r=24:d=5"] + common + [without_audio], check=True)
    return with_audio, without_audio


def write_manifest(bench, with_audio, without_audio):
    manifest = bench.path("overhead.json")
    with open(manifest, "w", encoding="utf-8") as out:
        json.dump({
            "protocol": 1, "render_id": "overhead", "preview": True,
            "profile": {"width": 1280, "height": 720, "fps": [FPS, 1]},
            "expected_frames": EXPECTED_FRAMES,
            "clips": [
                {"clip_id": "c1", "shot_id": "镜头一", "source": with_audio,
                 "source_frames": [12, 108]},
                {"clip_id": "c2", "shot_id": "镜头二（占位）", "duration_frames": 48},
                {"clip_id": "c3", "shot_id": "镜头三", "source": without_audio,
                 "source_frames": [0, 96]},
            ],
            "output": bench.path("out", "overhead.mp4"),
        }, out, ensure_ascii=False)
    return manifest


def recording_tool(bench, name, real):
    path = bench.path("rec-" + name)
    with open(path, "w") as script:
        script.write('#!/bin/sh\nprintf \'%%s\\0\' "$@" > "$BENCH_ARGLOG/$(date +%%s%%N).%s"\n'
                     'exec %s "$@"\n' % (name, shlex.quote(real)))
    os.chmod(path, 0o755)
    return path


def record_commands(bench, manifest):
    """Runs the worker once with recording stand-ins; returns [(tool, args)] in order."""
    log = bench.path("arglog")
    os.makedirs(log)
    env = dict(os.environ, BENCH_ARGLOG=log,
               TESKA_FFMPEG_BIN=recording_tool(bench, "ffmpeg", bench.ffmpeg),
               TESKA_FFPROBE_BIN=recording_tool(bench, "ffprobe", bench.ffprobe))
    out = bench.path("recording.out")
    with open(manifest) as stdin, open(out, "w") as stdout:
        status = subprocess.run([bench.worker], stdin=stdin, stdout=stdout, env=env).returncode
    check_done(out, status, "the recording run")
    commands = []
    for name in sorted(os.listdir(log)):
        with open(os.path.join(log, name), "rb") as record:
            args = [a.decode("utf-8") for a in record.read().split(b"\0")[:-1]]
        commands.append((name.split(".", 1)[1], args))
    # Two audio probes, the encoder, then the frame count.
    if [tool for tool, _ in commands] != ["ffprobe", "ffprobe", "ffmpeg", "ffprobe"] \
            or "-count_frames" not in commands[3][1]:
        benchlib.fail("unexpected tool runs: %r" % commands)
    return commands


def check_done(out, status, what):
    event = benchlib.last_event(out)
    if status not in (0, "exit:0") or not isinstance(event, dict) or event.get("type") != "done" \
            or event.get("frames") != EXPECTED_FRAMES:
        benchlib.fail("%s did not end in done with %d frames (status %s, last line %r)"
                      % (what, EXPECTED_FRAMES, status, event))


HANDED = "/dev/fd/3"


def write_reference(bench, commands, programs, name, temp_output):
    """The same commands, same arguments, same order, straight from bash. Each
    prober's output is kept in a file (as the worker collects it); the encoder's
    progress stream, which the worker relays, goes to /dev/null here. The worker
    hands the encoder and the frame count its temporary file as descriptor 3;
    the script opens `temp_output` there the same way, so that no command
    writes through whatever descriptor 3 the script happened to inherit."""
    steps = bench.path(name + "-steps.txt")
    lines = ["#!/bin/bash", "t0=$EPOCHREALTIME"]
    for n, (tool, args) in enumerate(commands):
        argv = " ".join(shlex.quote(a) for a in [programs[tool]] + args)
        if HANDED in args:
            if tool == "ffmpeg":
                lines.append(": >%s" % shlex.quote(temp_output))
            argv += " 3<>%s" % shlex.quote(temp_output)
        if tool == "ffmpeg":
            lines.append("%s </dev/null >/dev/null 2>/dev/null || exit $?" % argv)
        else:
            lines.append("%s </dev/null >%s 2>/dev/null"
                         % (argv, shlex.quote(bench.path("step%d.out" % n))))
        lines.append("t%d=$EPOCHREALTIME" % (n + 1))
    lines.append("echo %s > %s" % (" ".join("$t%d" % i for i in range(len(commands) + 1)),
                                   shlex.quote(steps)))
    script = bench.path(name + ".sh")
    with open(script, "w") as out:
        out.write("\n".join(lines) + "\n")
    return script, steps


def instant_tools(bench, manifest, commands, output, runs):
    """The same comparison with stand-in tools that take no time (the prober
    answers at once, the encoder writes its 240 reports as fast as it can), so
    the worker's own cost is not lost in the encoder's noise."""
    prober = bench.path("instant-prober")
    with open(prober, "w") as script:
        script.write('#!/bin/sh\ncase "$*" in *-count_frames*) echo %d ;; *) echo audio ;; esac\n'
                     % EXPECTED_FRAMES)
    os.chmod(prober, 0o755)
    encoder = bench.tool("progress_encoder")
    script, _ = write_reference(bench, commands, {"ffmpeg": encoder, "ffprobe": prober},
                                "instant", bench.path("instant.tmp.mp4"))
    env = {"TESKA_FFMPEG_BIN": encoder, "TESKA_FFPROBE_BIN": prober,
           "BENCH_STAMPS": bench.path("instant-stamps.txt"),
           "BENCH_FRAMES": str(EXPECTED_FRAMES), "BENCH_INTERVAL_US": "0"}
    out = bench.path("instant.out")
    worker_runs, ref_runs = [], []
    for _ in range(runs):
        run = bench.run_stats([bench.worker], stdin=manifest, stdout=out, env=env)[0]
        check_done(out, run.status, "the worker with instant tools")
        os.remove(output)
        worker_runs.append(run)
        run = bench.run_stats(["bash", script], env=env)[0]
        if run.status != "exit:0":
            benchlib.fail("the reference script with instant tools failed: %s" % run.status)
        ref_runs.append(run)
    wall = benchlib.median([r.wall_ns for r in worker_runs])
    ref = benchlib.median([r.wall_ns for r in ref_runs])
    print("  with instant stand-in tools (median of %d each): worker %.1f ms, same commands"
          % (runs, benchlib.ms(wall)))
    print("  from bash %.1f ms; the worker's whole overhead is %.1f ms"
          % (benchlib.ms(ref), benchlib.ms(wall - ref)))
    return wall, ref


def main():
    bench = benchlib.Bench(__doc__.splitlines()[0])
    bench.start()
    runs = bench.runs(7)
    with_audio, without_audio = generate_media(bench)
    manifest = write_manifest(bench, with_audio, without_audio)
    commands = record_commands(bench, manifest)
    output = bench.path("out", "overhead.mp4")
    temp_output = bench.path("out", "reference.tmp.mp4")
    script, steps = write_reference(bench, commands,
                                    {"ffmpeg": bench.ffmpeg, "ffprobe": bench.ffprobe},
                                    "reference", temp_output)
    count_out = bench.path("step3.out")

    env = {"TESKA_FFMPEG_BIN": bench.ffmpeg, "TESKA_FFPROBE_BIN": bench.ffprobe}
    worker_out = bench.path("worker.out")
    bench.run_stats(["bash", script])  # warm-up of the reference's own path
    worker_runs, ref_runs, step_times, ref_own = [], [], [], []
    for _ in range(runs):
        for path in (output, temp_output):
            if os.path.exists(path):
                os.remove(path)
        run = bench.run_stats([bench.worker], stdin=manifest, stdout=worker_out, env=env)[0]
        check_done(worker_out, run.status, "the worker")
        worker_runs.append(run)
        os.remove(output)
        run = bench.run_stats(["bash", script])[0]
        with open(count_out) as count:
            if run.status != "exit:0" or count.read().strip() != str(EXPECTED_FRAMES):
                benchlib.fail("the reference script did not render %d frames" % EXPECTED_FRAMES)
        ref_runs.append(run)
        with open(steps) as times:
            stamps = [float(t) for t in times.read().split()]
        step_times.append([b - a for a, b in zip(stamps, stamps[1:])])
        ref_own.append(run.wall_ns - (stamps[-1] - stamps[0]) * 1e9)

    wall = benchlib.median([r.wall_ns for r in worker_runs])
    ref = benchlib.median([r.wall_ns for r in ref_runs])
    paired = benchlib.median([w.wall_ns / r.wall_ns for w, r in zip(worker_runs, ref_runs)])
    benchlib.heading("2. Render overhead (3 clips, 1280x720, 240 frames, preview)")
    print("  median of %d runs each, alternating; same tool commands recorded from the worker"
          % runs)
    benchlib.table(["run", "worker ms", "reference ms", "ratio"], [
        [n + 1, "%.1f" % benchlib.ms(w.wall_ns), "%.1f" % benchlib.ms(r.wall_ns),
         "%.3f" % (w.wall_ns / r.wall_ns)] for n, (w, r) in enumerate(zip(worker_runs, ref_runs))
    ] + [["median", "%.1f" % benchlib.ms(wall), "%.1f" % benchlib.ms(ref), "%.3f" % (wall / ref)]])
    ratios = sorted(w.wall_ns / r.wall_ns for w, r in zip(worker_runs, ref_runs))
    print("  median of the per-run ratios: %.3f (they range from %.3f to %.3f: the machine's"
          % (paired, ratios[0], ratios[-1]))
    print("  noise in this run); worker minus reference: %.1f ms" % benchlib.ms(wall - ref))
    names = ["audio probe 1", "audio probe 2", "encoder", "frame count"]
    print("  reference steps (median ms): " + ", ".join(
        "%s %.1f" % (names[i], 1e3 * benchlib.median([s[i] for s in step_times]))
        for i in range(len(names))))
    print("  reference's own time outside the tool runs (bash start-up and forks): %.1f ms"
          % benchlib.ms(benchlib.median(ref_own)))
    instant = instant_tools(bench, manifest, commands, output, runs=15)
    ratio = wall / ref
    benchlib.summary("2 render overhead", "%.0f ms" % benchlib.ms(wall),
                     "%.0f ms script" % benchlib.ms(ref), "%.3f" % ratio, "<= 1.02",
                     "%s (runs %.2f-%.2f)" % (benchlib.verdict(ratio <= 1.02), ratios[0],
                                              ratios[-1]))
    benchlib.summary("2 same, instant stand-in tools", "%.1f ms" % benchlib.ms(instant[0]),
                     "%.1f ms script" % benchlib.ms(instant[1]),
                     "%.3f" % (instant[0] / instant[1]), "(diagnostic)",
                     "%+.1f ms" % benchlib.ms(instant[0] - instant[1]))
    bench.finish()


if __name__ == "__main__":
    main()
