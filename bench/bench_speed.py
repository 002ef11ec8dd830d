#!/usr/bin/env python3
"""9. Speed against what a user could write instead, measured in one run:

- windows in a long source: a 5 s window at 18:00 of a 20-minute 1280x720
  source against the same window at 0:00 (PCM sound, read along with the seeked
  picture; and AAC sound, read apart from the start of the file);
- 50 clips cut across that one 20-minute source against 50 distinct 3 s
  sources;
- the 50-clip timeline of distinct sources at 1280x720 and 1920x1080: the
  worker (its own choice of shape) against (c) a shell script that encodes
  chunks of 5 clips with -ss/-t before -i, 10 at a time, and joins them with
  the concat demuxer and -c copy, and against the floor: five libx264
  encoders at once on frames decoded beforehand (raw files, read from the
  page cache); wall time, the whole process tree's peak memory and its CPU
  time (user and system, every process of the tree);
- the tail: the time from the last progress event (every frame encoded) to
  the terminal event, as a share of the wall time, at --tail-clips clips.

Every output is checked (frame count by a full decode, audio as long as the
video) before its time is used. One run each: these runs take minutes and the
machine is shared, so the load average is printed beside every figure."""

import json
import os
import resource
import shutil
import subprocess
import threading
import time

import bench_episode
import benchlib

LONG_SECONDS = 1200
WINDOW_FRAMES = 120  # 5 s at 24 fps
SCRIPT_CHUNK = 5
SCRIPT_JOBS = 10
FLOOR_ENCODERS = 5


def load():
    return "%.1f" % os.getloadavg()[0]


def make_long_source(bench):
    """20 minutes of 1280x720 at 24 fps with a keyframe every 2 s, the sound as
    48 kHz PCM (as cameras write rushes), and a copy with AAC sound."""
    pcm = bench.path("long-pcm.mov")
    aac = bench.path("long-aac.mp4")
    subprocess.run([bench.ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=1280x720:r=24:d=%d" % LONG_SECONDS, "-f", "lavfi", "-i",
                    "sine=f=330:r=48000:d=%d" % LONG_SECONDS, "-ac", "2", "-c:v", "libx264",
                    "-preset", "ultrafast", "-g", "48", "-pix_fmt", "yuv420p", "-c:a",
                    "pcm_s16le", "-f", "mov", pcm], check=True)
    subprocess.run([bench.ffmpeg, "-v", "error", "-y", "-i", pcm, "-c:v", "copy", "-c:a", "aac",
                    aac], check=True)
    return pcm, aac


def manifest_of(bench, name, width, height, windows):
    """`windows`: (source, first frame, frames) per clip."""
    entries, total = [], 0
    for i, (source, first, frames) in enumerate(windows):
        entries.append({"clip_id": "c%04d" % i, "source": source,
                        "source_frames": [first, first + frames]})
        total += frames
    output = bench.path("out", name + ".mp4")
    manifest = {"protocol": 1, "render_id": name, "expected_frames": total,
                "profile": {"width": width, "height": height, "fps": [24, 1]},
                "clips": entries, "output": output}
    path = bench.path(name + ".json")
    with open(path, "w") as out:
        json.dump(manifest, out)
    return path, total, output


def children_cpu():
    """CPU seconds of every child this process has waited for, and theirs."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class PeakMemory:
    """The highest memory of a process tree, sampled every 0.1 s from a
    thread of its own until stop() returns it."""

    def __init__(self, pid):
        self.pid, self.peak, self.done = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()

    def sample(self):
        while not self.done.is_set():
            self.peak = max(self.peak, bench_episode.tree_memory(self.pid))
            self.done.wait(0.1)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def timed_render(bench, manifest, env=None):
    """The worker's wall time, tree peak, terminal event, the time of the
    last progress event that reached the total (None without one), and the
    CPU time of the worker and all its tools."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    full_env["TESKA_FFMPEG_BIN"] = bench.ffmpeg
    full_env["TESKA_FFPROBE_BIN"] = bench.ffprobe
    with open(manifest) as stdin:
        cpu = children_cpu()
        start = time.monotonic()
        worker = subprocess.Popen([bench.worker], stdin=stdin, stdout=subprocess.PIPE,
                                  env=full_env, text=True)
        peak = PeakMemory(worker.pid)
        last_frame_at, last = None, {}
        for line in worker.stdout:
            event = json.loads(line)
            last = event
            if event.get("type") == "progress" and event.get("stage") == "render" and \
                    event.get("frames_done") == event.get("frames_total"):
                if last_frame_at is None:
                    last_frame_at = time.monotonic() - start
        worker.wait()
        wall = time.monotonic() - start
        cpu = children_cpu() - cpu
    return wall, peak.stop(), last, last_frame_at, cpu


def checked(bench, output, total, last):
    if last.get("type") != "done":
        benchlib.fail("render did not end with done: %s" % last)
    ok, text = bench_episode.check_output(bench, output, total)
    if not ok:
        benchlib.fail("output check failed: " + text)
    return text


def timed_tree(bench, argv):
    """Wall time, tree peak and CPU time (of the whole tree) of any command."""
    cpu = children_cpu()
    start = time.monotonic()
    process = subprocess.Popen(argv)
    peak = PeakMemory(process.pid)
    status = process.wait()
    wall = time.monotonic() - start
    cpu = children_cpu() - cpu
    peak_bytes = peak.stop()
    if status != 0:
        benchlib.fail("%s exited with %d" % (argv[0], status))
    return wall, peak_bytes, cpu


CHUNK_SCRIPT = r"""#!/bin/bash
# (c): chunks of 5 clips, each input cut with -ss/-t before -i, 10 chunks at
# a time, joined by the concat demuxer with -c copy.
set -e
ffmpeg=$1 list=$2 width=$3 height=$4 out=$5 dir=$6
chunk() {
  k=$1; shift
  args=() graph="" pads=""
  i=0
  while [ $# -gt 0 ]; do
    src=$1 start=$2 dur=$3; shift 3
    args+=(-ss "$start" -t "$dur" -i "$src")
    graph+="[$i:v]fps=24,scale=$width:$height:force_original_aspect_ratio=decrease,pad=$width:$height:(ow-iw)/2:(oh-ih)/2,format=yuv420p,setsar=1[v$i];[$i:a]aresample=48000,aformat=channel_layouts=stereo[a$i];"
    pads+="[v$i][a$i]"
    i=$((i+1))
  done
  "$ffmpeg" -v error -y "${args[@]}" -filter_complex "${graph}${pads}concat=n=$i:v=1:a=1[v][a]" \
    -map '[v]' -map '[a]' -c:v libx264 -preset veryfast -crf 18 -c:a aac -ar 48000 \
    "$dir/chunk$k.mp4"
}
export -f chunk
export ffmpeg width height dir
xargs -P 10 -L 1 bash -c 'chunk "$@"' _ < "$list"
for f in $(ls "$dir"/chunk*.mp4 | sort -V); do echo "file '$f'"; done > "$dir/join.txt"
"$ffmpeg" -v error -y -f concat -safe 0 -i "$dir/join.txt" -c copy -movflags +faststart "$out"
"""


def chunk_script(bench, windows, width, height, name):
    directory = bench.path("script-" + name)
    os.makedirs(directory, exist_ok=True)
    script = bench.path("chunks.sh")
    with open(script, "w") as out:
        out.write(CHUNK_SCRIPT)
    lines = []
    for k in range(0, len(windows), SCRIPT_CHUNK):
        fields = [str(k // SCRIPT_CHUNK)]
        for source, first, frames in windows[k:k + SCRIPT_CHUNK]:
            fields += [source, "%.6f" % (first / 24), "%.6f" % (frames / 24)]
        lines.append(" ".join(fields))
    listing = bench.path("chunks-%s.txt" % name)
    with open(listing, "w") as out:
        out.write("\n".join(lines) + "\n")
    output = bench.path("out", "script-%s.mp4" % name)
    wall, peak, cpu = timed_tree(bench, ["bash", script, bench.ffmpeg, listing, str(width),
                                         str(height), output, directory])
    total = sum(frames for _, _, frames in windows)
    ok, text = bench_episode.check_output(bench, output, total)
    if not ok:
        benchlib.fail("chunk script output: " + text)
    shutil.rmtree(directory, ignore_errors=True)
    return wall, peak, cpu


def floor(bench, windows, width, height, name):
    """Five libx264 encoders at once on frames decoded beforehand: the
    timeline's frames as five raw files of a fifth each."""
    total = sum(frames for _, _, frames in windows)
    per = (total + FLOOR_ENCODERS - 1) // FLOOR_ENCODERS
    raw = []
    for k in range(FLOOR_ENCODERS):
        path = bench.path("floor-%s-%d.yuv" % (name, k))
        frames = min(per, total - k * per)
        # Decoded pictures of the timeline's size; what they show does not
        # change the encoder's work much, and decoding is what is left out.
        subprocess.run([bench.ffmpeg, "-v", "error", "-y", "-threads", "0", "-stream_loop", "-1",
                        "-i", windows[k][0], "-vf",
                        "fps=24,scale=%d:%d,format=yuv420p" % (width, height), "-frames:v",
                        str(frames), "-f", "rawvideo", path], check=True)
        raw.append((path, frames))
    script = bench.path("floor.sh")
    with open(script, "w") as out:
        out.write("#!/bin/bash\n")
        for k, (path, frames) in enumerate(raw):
            out.write("'%s' -v error -y -f rawvideo -pix_fmt yuv420p -s %dx%d -r 24 -i '%s' "
                      "-c:v libx264 -preset veryfast -crf 18 '%s' &\n"
                      % (bench.ffmpeg, width, height, path,
                         bench.path("floor-%s-%d.mp4" % (name, k))))
        out.write("wait\n")
    for path, _ in raw:  # into the page cache
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
    wall, peak, cpu = timed_tree(bench, ["bash", script])
    for path, _ in raw:
        os.remove(path)
    return wall, peak, cpu


def seek_figures(bench, pcm, aac, rows):
    for label, source in (("PCM sound", pcm), ("AAC sound", aac)):
        times = {}
        for where, first in (("0:00", 0), ("18:00", 18 * 60 * 24)):
            manifest, total, output = manifest_of(bench, "window-%s-%s" % (label[:3], where[:2]),
                                                  1280, 720, [(source, first, WINDOW_FRAMES)])
            at = load()
            wall, peak, last, _, _ = timed_render(bench, manifest)
            checked(bench, output, total, last)
            times[where] = wall
            print("  5 s window at %s, %s: %.2f s (load %s)" % (where, label, wall, at))
        ratio = times["18:00"] / times["0:00"]
        rows.append(["5 s window at 18:00 / at 0:00 (%s)" % label, "%.2f s" % times["18:00"],
                     "%.2f s" % times["0:00"], "%.2f" % ratio, "<= 1.3", load()])
        benchlib.summary("9", "window at 18:00, " + label, "%.2f s" % times["18:00"],
                         "%.2f" % ratio, "<= 1.3", benchlib.verdict(ratio <= 1.3))


def across_one_source(bench, source, rows, distinct):
    windows = []
    for i in range(50):
        first = (i * (LONG_SECONDS * 24 - 200)) // 50 + (i * 37) % 24
        windows.append((source, first, 48 + (i * 7) % 25))
    manifest, total, output = manifest_of(bench, "across", 1280, 720, windows)
    at = load()
    wall, peak, last, _, _ = timed_render(bench, manifest)
    checked(bench, output, total, last)
    ratio = wall / distinct
    print("  50 clips across one 20-minute source: %.1f s (load %s)" % (wall, at))
    rows.append(["50 clips across one 20-min source / 50 distinct", "%.1f s" % wall,
                 "%.1f s" % distinct, "%.2f" % ratio, "<= 1.3", at])
    benchlib.summary("9", "50 clips across one source", "%.1f s" % wall, "%.2f" % ratio,
                     "<= 1.3", benchlib.verdict(ratio <= 1.3))


def distinct_windows(sources, clips):
    return [(sources[i], i % 12, min(72 - i % 12, 48 + (i * 7) % 25)) for i in range(clips)]


def timeline_figures(bench, width, height, clips, rows):
    sources = bench_episode.make_sources(bench, width, height, clips)
    windows = distinct_windows(sources, clips)
    name = "%dx%d-%d" % (width, height, clips)
    manifest, total, output = manifest_of(bench, "timeline-" + name, width, height, windows)
    at = load()
    wall, peak, last, last_frame_at, cpu = timed_render(bench, manifest)
    text = checked(bench, output, total, last)
    print("  worker %s: %.1f s, tree %.2f GiB, %s (load %s)" % (name, wall, peak / 2**30, text,
                                                               at))
    s_at = load()
    s_wall, s_peak, s_cpu = chunk_script(bench, windows, width, height, name)
    print("  chunk script %s: %.1f s, tree %.2f GiB (load %s)" % (name, s_wall, s_peak / 2**30,
                                                                 s_at))
    f_at = load()
    f_wall, _, f_cpu = floor(bench, windows, width, height, name)
    print("  floor %s: %.1f s (load %s)" % (name, f_wall, f_at))
    rows.append(["%s clips %dx%d / chunk script (c)" % (clips, width, height), "%.1f s" % wall,
                 "%.1f s" % s_wall, "%.2f" % (wall / s_wall), "<= 1.0", "%s, %s" % (at, s_at)])
    rows.append(["  peak memory, worker / chunk script", "%.2f GiB" % (peak / 2**30),
                 "%.2f GiB" % (s_peak / 2**30), "%.2f" % (peak / s_peak), "<= 0.33", ""])
    rows.append(["  / floor, five x264 at once", "%.1f s" % wall, "%.1f s" % f_wall,
                 "%.2f" % (wall / f_wall), "<= 1.3", f_at])
    # On a machine others keep busy the wall time follows the CPU time each
    # side needs; the worker's includes its checks of every part and of the
    # result, which the script does not make.
    rows.append(["  CPU time, worker / chunk script", "%.0f s" % cpu, "%.0f s" % s_cpu,
                 "%.2f" % (cpu / s_cpu), "", ""])
    rows.append(["  CPU time, worker / floor", "%.0f s" % cpu, "%.0f s" % f_cpu,
                 "%.2f" % (cpu / f_cpu), "", ""])
    if last_frame_at is not None:
        tail = (wall - last_frame_at) / wall
        rows.append(["  last frame to done / wall", "%.1f s" % (wall - last_frame_at),
                     "%.1f s" % wall, "%.2f" % tail, "<= 0.10", ""])
    benchlib.summary("9", "%s clips %dx%d vs chunk script" % (clips, width, height),
                     "%.1f s" % wall, "%.2f" % (wall / s_wall), "<= 1.0",
                     benchlib.verdict(wall <= s_wall))
    return wall


def main():
    bench = benchlib.Bench(__doc__)
    bench.add_argument("--parts", default="seek,timeline",
                       help="comma-separated: seek (long-source figures), timeline")
    bench.add_argument("--timelines", default="1280x720x50,1920x1080x50",
                       help="WIDTHxHEIGHTxCLIPS, comma-separated")
    args = bench.start()
    os.makedirs(bench.path("out"), exist_ok=True)
    benchlib.heading("9. Speed (load average %s at the start)" % load())
    rows = []
    parts = args.parts.split(",")
    distinct = None
    if "timeline" in parts:
        for spec in args.timelines.split(","):
            width, height, clips = (int(x) for x in spec.split("x"))
            wall = timeline_figures(bench, width, height, clips, rows)
            if (width, height, clips) == (1280, 720, 50):
                distinct = wall
    if "seek" in parts:
        pcm, aac = make_long_source(bench)
        seek_figures(bench, pcm, aac, rows)
        if distinct is None:
            sources = bench_episode.make_sources(bench, 1280, 720, 50)
            manifest, total, output = manifest_of(bench, "distinct", 1280, 720,
                                                  distinct_windows(sources, 50))
            distinct, _, last, _, _ = timed_render(bench, manifest)
            checked(bench, output, total, last)
        across_one_source(bench, pcm, rows, distinct)
    benchlib.table(["figure", "worker", "reference", "ratio", "target", "load"], rows)
    print("load average at the end: %s" % load())
    bench.finish()


if __name__ == "__main__":
    main()
