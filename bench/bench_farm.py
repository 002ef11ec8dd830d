#!/usr/bin/env python3
"""6. Farm throughput: N renders (ten-second 1280x720 timelines) through a Slurm
job array on this machine, one CPU per task, against the same N renders run one
after another, in one run. Both run the very command a task runs (the example
host with the worker); the cluster is a single-node one stood up for the
benchmark by scripts/slurm-cluster.sh and stopped at the end. Needs root."""

import glob
import json
import os
import subprocess
import time

import benchlib

FPS = 24
SECONDS = 10
FRAMES = FPS * SECONDS
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLUSTER_SCRIPT = os.path.join(ROOT, "scripts", "slurm-cluster.sh")
SUBMIT = os.path.join(ROOT, "examples", "slurm", "submit.sh")
HOST = os.path.join(ROOT, "examples", "host.py")
# Fifteen encoders at once take a few GiB; the benchmark refuses to start below this.
NEEDED_MIB = 8 * 1024


def skip(why):
    print()
    print("6. Farm throughput: SKIPPED: " + why)
    benchlib.summary("6 farm, Slurm array", "-", "-", "-", "report", "SKIPPED: " + why)


def available_mib():
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 0


def write_manifests(bench, source, count, name):
    directory = bench.path(name, "manifests")
    os.makedirs(directory)
    outputs = []
    for n in range(count):
        output = bench.path(name, "out", "r%02d.mp4" % n)
        with open(os.path.join(directory, "r%02d.json" % n), "w", encoding="utf-8") as out:
            json.dump({"protocol": 1, "render_id": "%s-%02d" % (name, n),
                       "profile": {"width": 1280, "height": 720, "fps": [FPS, 1]},
                       "clips": [{"clip_id": "c1", "source": source,
                                  "source_frames": [0, FRAMES]}],
                       "expected_frames": FRAMES, "output": output}, out)
        outputs.append(output)
    return sorted(glob.glob(os.path.join(directory, "*.json"))), outputs


def check_done(events_path, what):
    event = benchlib.last_event(events_path)
    if not isinstance(event, dict) or event.get("type") != "done" or event.get("frames") != FRAMES:
        benchlib.fail("%s did not end in done with %d frames (last line %r)"
                      % (what, FRAMES, event))


def run_one_after_another(bench, manifests):
    events_dir = bench.path("sequential", "events")
    os.makedirs(events_dir)
    start = time.monotonic()
    for n, manifest in enumerate(manifests):
        events = os.path.join(events_dir, "events_%02d.jsonl" % n)
        done = subprocess.run(["python3", HOST, "--worker", bench.worker, "--events", events,
                               manifest], stdout=subprocess.DEVNULL)
        if done.returncode != 0:
            benchlib.fail("sequential render %s ended with status %d" % (manifest, done.returncode))
    elapsed = time.monotonic() - start
    for n, manifest in enumerate(manifests):
        check_done(os.path.join(events_dir, "events_%02d.jsonl" % n), manifest)
    return elapsed


def run_array(bench, manifests, env):
    events_dir = bench.path("array", "events")
    start = time.monotonic()
    job = subprocess.run([SUBMIT, "--events", events_dir, "--worker", bench.worker,
                          os.path.dirname(manifests[0])], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout.strip()
    while subprocess.run(["squeue", "-h", "-j", job, "-o", "%i"], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout.strip():
        time.sleep(0.2)
    elapsed = time.monotonic() - start
    states = subprocess.run(["scontrol", "-o", "show", "job", job], env=env, check=True,
                            stdout=subprocess.PIPE, text=True).stdout.splitlines()
    completed = [line for line in states if "JobState=COMPLETED" in line and "ExitCode=0:0" in line]
    if len(completed) != len(manifests):
        benchlib.fail("%d of %d array tasks completed with exit code 0" % (len(completed),
                                                                          len(manifests)))
    for n in range(len(manifests)):
        check_done(os.path.join(events_dir, "events_%s_%d_0.jsonl" % (job, n)),
                   "array task %d" % n)
    return elapsed, job


def main():
    bench = benchlib.Bench(__doc__.splitlines()[0])
    bench.add_argument("--renders", type=int, default=30, help="renders on each side")
    args = bench.start()
    count = args.renders
    if os.geteuid() != 0:
        skip("needs root (slurmd starts jobs as their users)")
        return bench.finish()
    if available_mib() < NEEDED_MIB:
        skip("%d MiB of memory available, %d needed" % (available_mib(), NEEDED_MIB))
        return bench.finish()

    source = bench.path("media", "source.mp4")
    os.makedirs(os.path.dirname(source))
    subprocess.run([bench.ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=1280x720:r=%d:d=%d" % (FPS, SECONDS), "-f", "lavfi", "-i",
                    "sine=f=440:r=48000:d=%d" % SECONDS, "-ac", "2", "-c:v", "libx264",
                    "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                    source], check=True)
    sequential_manifests, _ = write_manifests(bench, source, count, "sequential")
    array_manifests, _ = write_manifests(bench, source, count, "array")

    cluster = bench.path("cluster")
    os.makedirs(cluster)
    # munged wants every directory above its socket open to everyone.
    os.chmod(bench.temp, 0o755)
    started = subprocess.run(["bash", CLUSTER_SCRIPT, "start", cluster])
    if started.returncode == 77:
        skip("no cgroup file system is mounted, and slurmd needs one")
        return bench.finish()
    try:
        if started.returncode != 0:
            benchlib.fail("the Slurm cluster did not start")
        env = dict(os.environ, SLURM_CONF=os.path.join(cluster, "slurm.conf"))
        cpus = subprocess.run(["sinfo", "-h", "-o", "%c"], env=env, check=True,
                              stdout=subprocess.PIPE, text=True).stdout.split()[0]
        load_before = open("/proc/loadavg").read().split()[0]
        sequential = run_one_after_another(bench, sequential_manifests)
        array, job = run_array(bench, array_manifests, env)
        load_after = open("/proc/loadavg").read().split()[0]
    finally:
        subprocess.run(["bash", CLUSTER_SCRIPT, "stop", cluster])

    sequential_rate = count / (sequential / 60)
    array_rate = count / (array / 60)
    benchlib.heading("6. Farm throughput (%d renders of %d s at 1280x720, %d frames each)"
                     % (count, SECONDS, FRAMES))
    print("  the same command on both sides: examples/host.py with the worker; the array")
    print("  runs one CPU per task on a single-node cluster of %s CPUs; one run of each," % cpus)
    print("  one after the other (load average %s before, %s after)" % (load_before, load_after))
    benchlib.table(["how", "wall s", "renders/min", "s per render"], [
        ["one after another", "%.1f" % sequential, "%.1f" % sequential_rate,
         "%.2f" % (sequential / count)],
        ["Slurm array %s, 1 CPU per task" % job, "%.1f" % array, "%.1f" % array_rate,
         "%.2f" % (array / count)],
    ])
    print("  ratio (array renders/min over one after another): %.2f" % (array_rate / sequential_rate))
    print("  every render checked: done, %d frames; every task COMPLETED with exit code 0" % FRAMES)
    benchlib.summary("6 farm, Slurm array", "%.1f renders/min" % array_rate,
                     "%.1f renders/min one by one" % sequential_rate,
                     "%.2f" % (array_rate / sequential_rate), "report", "%d renders each" % count)
    return bench.finish()


if __name__ == "__main__":
    main()
