#!/usr/bin/env python3
"""7. Episode-length timelines: renders of 50 to 1,000 distinct sources (2 to 3 s
shots of 3 s, 24 fps generated sources) at 1280x720 and 1920x1080, one run
against chunks wherever one run fits this machine, chunks alone beyond. For
each render: wall time, the peak memory of the whole process tree (the worker
and every encoder and prober: their proportional set sizes from /proc, sampled
every 100 ms and summed), and
frames per second of output. Every output is checked: frame count by a full
decode, audio and video durations, and against the single run where there is
one: every frame's time equal, every audio sample equal, and the PSNR of the
pictures (whole file, so both sides of every chunk join).

Sources: 20 distinct encoded sources per picture size, copied to as many
distinct files as the largest timeline has clips (copies, not links, so
each is its own file in the page cache)."""

import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import benchlib

SIZES = [50, 100, 200, 500, 1000]
PICTURES = [(1280, 720), (1920, 1080)]
BASES = 20
SOURCE_FRAMES = 72


def mem_available_gib():
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1048576
    return 0


def make_sources(bench, width, height, count):
    directory = bench.path("src-%dx%d" % (width, height))
    os.makedirs(directory, exist_ok=True)
    bases = []
    for b in range(BASES):
        base = os.path.join(directory, "base%02d.mp4" % b)
        bases.append(base)
        if os.path.exists(base):
            continue
        subprocess.run([bench.ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=s=%dx%d:r=24:d=3,hue=h=%d" % (width, height, b * 18),
                        "-f", "lavfi", "-i", "sine=f=%d:r=48000:d=3" % (220 + 30 * b),
                        "-ac", "2", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                        "yuv420p", "-c:a", "aac", base], check=True)
    sources = []
    for i in range(count):
        path = os.path.join(directory, "clip%04d.mp4" % i)
        if not os.path.exists(path):
            shutil.copyfile(bases[i % BASES], path)
        sources.append(path)
    return sources


def write_manifest(bench, name, width, height, sources, clips):
    entries, total = [], 0
    for i in range(clips):
        start = i % 12
        length = min(SOURCE_FRAMES - start, 48 + (i * 7) % 25)
        entries.append({"clip_id": "c%04d" % i, "source": sources[i],
                        "source_frames": [start, start + length]})
        total += length
    manifest = {"protocol": 1, "render_id": name, "expected_frames": total,
                "profile": {"width": width, "height": height, "fps": [24, 1]},
                "clips": entries, "output": bench.path("out", name + ".mp4")}
    path = bench.path(name + ".json")
    with open(path, "w") as out:
        json.dump(manifest, out)
    return path, total, manifest["output"]


def tree_memory(root):
    """The memory of `root` and all its descendants, in bytes: each process's
    proportional set size (its own pages, and its share of the pages it
    shares with others, such as the tools' libraries), summed."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                text = stat.read()
            parents[int(entry)] = int(text[text.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            pass
    tree, grew = {root}, True
    while grew:
        grew = False
        for pid, ppid in parents.items():
            if ppid in tree and pid not in tree:
                tree.add(pid)
                grew = True
    total = 0
    for pid in tree:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
                        break
        except (OSError, ValueError, IndexError):
            pass
    return total


def render(bench, manifest, env):
    full_env = dict(os.environ)
    full_env.update(env)
    full_env["TESKA_FFMPEG_BIN"] = bench.ffmpeg
    full_env["TESKA_FFPROBE_BIN"] = bench.ffprobe
    with open(manifest) as stdin:
        start = time.monotonic()
        worker = subprocess.Popen([bench.worker], stdin=stdin, stdout=subprocess.PIPE,
                                  env=full_env, text=True)
        peak = [0]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], tree_memory(worker.pid))
                stop.wait(0.1)

        sampler = threading.Thread(target=sample)
        sampler.start()
        out = worker.stdout.read()
        status = worker.wait()
        wall = time.monotonic() - start
        stop.set()
        sampler.join()
    lines = out.splitlines()
    last = json.loads(lines[-1]) if lines else {}
    return wall, peak[0], status, last


def probe(bench, path, entries, stream=None):
    args = [bench.ffprobe, "-v", "error"]
    if stream:
        args += ["-select_streams", stream]
    return subprocess.run(args + ["-show_entries", entries, "-of", "csv=p=0", path],
                          capture_output=True, text=True, check=True).stdout


def check_output(bench, path, total):
    counted = subprocess.run([bench.ffprobe, "-v", "error", "-threads", "0", "-select_streams",
                              "v:0", "-count_frames", "-show_entries", "stream=nb_read_frames",
                              "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    video = float(probe(bench, path, "stream=duration", "v:0"))
    audio = float(probe(bench, path, "stream=duration", "a:0"))
    ok = counted.strip() == str(total) and abs(video - total / 24) < 0.05 \
        and abs(audio - video) < 0.05
    return ok, "frames %s of %d, video %.3f s, audio %.3f s" % (counted.strip(), total, video,
                                                                audio)


def frame_times(bench, path):
    text = probe(bench, path, "frame=pts_time", "v:0")
    return [line.split(",")[0] for line in text.splitlines() if line.split(",")[0]]


def audio_samples(bench, path):
    return subprocess.run([bench.ffmpeg, "-v", "error", "-i", path, "-map", "0:a", "-f",
                           "f32le", "-"], capture_output=True, check=True).stdout


def compare(bench, single, chunked):
    psnr = subprocess.run([bench.ffmpeg, "-v", "info", "-threads", "0", "-i", single, "-i",
                           chunked, "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"],
                          capture_output=True, text=True).stderr
    found = re.search(r"average:([0-9.inf]+) min:([0-9.inf]+)", psnr)
    same_times = frame_times(bench, single) == frame_times(bench, chunked)
    same_sound = audio_samples(bench, single) == audio_samples(bench, chunked)
    average = found.group(1) if found else "?"
    least = found.group(2) if found else "?"
    return same_times and same_sound, "times %s, sound %s, PSNR average %s dB, min %s dB" % (
        "equal" if same_times else "DIFFER", "equal" if same_sound else "DIFFERS", average, least)


def main():
    bench = benchlib.Bench(__doc__)
    bench.add_argument("--sizes", default=",".join(str(s) for s in SIZES))
    bench.add_argument("--pictures", default="1280x720,1920x1080")
    bench.add_argument("--single-up-to", type=int, default=200,
                       help="largest timeline also rendered as one run")
    args = bench.start()
    sizes = [int(s) for s in args.sizes.split(",")]
    pictures = [tuple(int(v) for v in p.split("x")) for p in args.pictures.split(",")]
    benchlib.heading("7. Episode-length timelines (one run against chunks)")
    print("  machine: %d cores, %.1f GiB available at start; load %s" % (
        os.cpu_count(), mem_available_gib(), open("/proc/loadavg").read().split()[0]))
    rows, failed, results = [], False, {}
    os.makedirs(bench.path("out"), exist_ok=True)
    for width, height in pictures:
        sources = make_sources(bench, width, height, max(sizes))
        for clips in sizes:
            name = "ep-%dx%d-%d" % (width, height, clips)
            manifest, total, output = write_manifest(bench, name, width, height, sources, clips)
            # Chunks of the size the worker picks for this picture, forced so
            # that small timelines are chunked too.
            per_chunk = 25 if width * height <= 1280 * 720 else 25 * 1280 * 720 // (width * height)
            modes = [("chunks", {"TESKA_CHUNK_CLIPS": str(per_chunk)})]
            if clips <= args.single_up_to:
                modes.append(("single", {"TESKA_CHUNK_CLIPS": "0"}))
            for mode, env in modes:
                if mode == "single":
                    # The single run at 200 clips of 1280x720 took 14 GiB.
                    need = clips * (0.075 if width <= 1280 else 0.14) + 1
                    if mem_available_gib() < need * 1.3:
                        print("  %s single run skipped: needs about %.1f GiB, %.1f GiB available"
                              % (name, need, mem_available_gib()))
                        continue
                wall, peak, status, last = render(bench, manifest, env)
                kept = output + "." + mode
                ok = status == 0 and last.get("type") == "done" and last.get("frames") == total
                detail = "status %d, last event %s" % (status, last.get("type"))
                if ok:
                    os.rename(output, kept)
                    ok, detail = check_output(bench, kept, total)
                results[(width, clips, mode)] = (wall, peak)
                failed |= not ok
                rows.append(["%dx%d" % (width, height), clips, mode, "%.1f" % wall,
                             "%.2f" % (peak / 2**30), "%.0f" % (total / wall),
                             "ok" if ok else "FAILED", detail])
                print("  %s %s: %.1f s, %.2f GiB, %s" % (name, mode, wall, peak / 2**30, detail),
                      flush=True)
            single, chunked = output + ".single", output + ".chunks"
            if os.path.exists(single) and os.path.exists(chunked):
                same, detail = compare(bench, single, chunked)
                failed |= not same
                rows.append(["%dx%d" % (width, height), clips, "compare", "", "", "",
                             "ok" if same else "FAILED", detail])
                print("  %s chunks against single: %s" % (name, detail), flush=True)
            for kept in (single, chunked):
                if os.path.exists(kept):
                    os.remove(kept)
    benchlib.table(["picture", "clips", "path", "wall s", "tree GiB", "frames/s", "check",
                    "detail"], rows)
    for (width, clips, mode), (wall, peak) in sorted(results.items()):
        if mode == "single" and (width, clips, "chunks") in results:
            chunk_wall = results[(width, clips, "chunks")][0]
            print("  %dp %d clips: chunks %.1fx faster than the single run, %.1fx less memory"
                  % (width * 9 // 16, clips, wall / chunk_wall,
                     peak / results[(width, clips, "chunks")][1]))
    big = results.get((1920, 1000, "chunks"))
    if big:
        benchlib.summary("7 episode", "1000 clips 1080p tree %.2f GiB" % (big[1] / 2**30),
                         "4 GiB goal", "%.2f" % (big[1] / 2**30 / 4), "<= 1",
                         benchlib.verdict(big[1] <= 4 * 2**30))
    pair = (results.get((1280, 200, "single")), results.get((1280, 200, "chunks")))
    if all(pair):
        benchlib.summary("7 episode", "200 clips 720p chunks %.1f s" % pair[1][0],
                         "single run %.1f s" % pair[0][0], "%.2f" % (pair[1][0] / pair[0][0]),
                         "<= 0.33", benchlib.verdict(pair[1][0] * 3 <= pair[0][0]))
    bench.finish()
    if failed:
        benchlib.fail("an episode render or its check failed")


if __name__ == "__main__":
    main()
