#!/usr/bin/env python3
"""8. One episode across the farm: a long 1920x1080 timeline rendered through
examples/slurm/submit-episode.sh (its chunks as one job array, 3 CPUs a task,
then the join on a whole node) against the same manifest rendered by one worker
in chunks as one job holding the whole node, on the same single-node cluster of
this machine, one after the other in one run. Both use the same chunk size, so
the outputs must have the same frames, frame times and decoded samples, which
is checked. Reports the wall times, each chunk task's time and the join's (from
Slurm's start and end times, 1 s resolution), and the figures of the model for
N nodes in docs/farm.md. Needs root."""

import math
import os
import re
import shutil
import subprocess
import time

import bench_episode
import benchlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLUSTER_SCRIPT = os.path.join(ROOT, "scripts", "slurm-cluster.sh")
SUBMIT = os.path.join(ROOT, "examples", "slurm", "submit.sh")
SUBMIT_EPISODE = os.path.join(ROOT, "examples", "slurm", "submit-episode.sh")
WIDTH, HEIGHT = 1920, 1080
CHUNK_CLIPS = 11  # the worker's own default at 1920x1080


def skip(why):
    print()
    print("8. One episode across the farm: SKIPPED: " + why)
    benchlib.summary("8 episode farm", "-", "-", "-", "<= 1.3", "SKIPPED: " + why)


def slurm(env, *args):
    return subprocess.run(list(args), env=env, check=True, stdout=subprocess.PIPE,
                          text=True).stdout


def wait_gone(env, job):
    while slurm(env, "squeue", "-h", "-j", job, "-o", "%i").strip():
        time.sleep(0.5)


def job_records(env, job):
    """Every record `scontrol show job` has for the job (an array: one a task)."""
    records = []
    for line in slurm(env, "scontrol", "-o", "show", "job", job).splitlines():
        fields = dict(re.findall(r"(\w+)=(\S*)", line))
        records.append(fields)
    return records


def seconds(stamp):
    return time.mktime(time.strptime(stamp, "%Y-%m-%dT%H:%M:%S"))


def run_one_node(bench, env, manifest):
    events = bench.path("one", "events")
    start = time.monotonic()
    job = slurm(env, SUBMIT, "--events", events, "--worker", bench.worker, manifest, "--",
                "--exclusive", "--cpus-per-task=%d" % os.cpu_count()).strip()
    wait_gone(env, job)
    wall = time.monotonic() - start
    record = job_records(env, job)[0]
    if record.get("JobState") != "COMPLETED":
        benchlib.fail("the one-node render %s ended %s" % (job, record.get("JobState")))
    return wall, job


def run_farm(bench, env, manifest):
    events = bench.path("farm", "events")
    start = time.monotonic()
    join = slurm(env, SUBMIT_EPISODE, "--events", events, "--worker", bench.worker,
                 "--chunk-clips", str(CHUNK_CLIPS), manifest).strip()
    wait_gone(env, join)
    wall = time.monotonic() - start
    array = [name[len("episode_"):-len(".join")] for name in os.listdir(events)
             if name.startswith("episode_") and name.endswith(".join")][0]
    tasks = job_records(env, array)
    joined = job_records(env, join)[0]
    if joined.get("JobState") != "COMPLETED" or any(t.get("JobState") != "COMPLETED"
                                                    for t in tasks):
        benchlib.fail("the farm render ended %s (tasks: %s)" % (
            joined.get("JobState"), sorted({t.get("JobState") for t in tasks})))
    chunk_times = [seconds(t["EndTime"]) - seconds(t["StartTime"]) for t in tasks]
    array_span = max(seconds(t["EndTime"]) for t in tasks) - min(seconds(t["StartTime"])
                                                                 for t in tasks)
    join_time = seconds(joined["EndTime"]) - seconds(joined["StartTime"])
    return wall, join, array, chunk_times, array_span, join_time


def main():
    bench = benchlib.Bench(__doc__.splitlines()[0])
    bench.add_argument("--clips", type=int, default=200, help="clips of the timeline")
    args = bench.start()
    if os.geteuid() != 0:
        skip("needs root (slurmd starts jobs as their users)")
        return bench.finish()
    cores = os.cpu_count()
    # Both sides run this copy: a rebuild of the checkout meanwhile cannot
    # hand the two sides different workers.
    bench.worker = shutil.copy2(bench.worker, bench.path("teska-media"))
    os.makedirs(bench.path("out"), exist_ok=True)
    sources = bench_episode.make_sources(bench, WIDTH, HEIGHT, args.clips)
    farm_manifest, total, farm_output = bench_episode.write_manifest(
        bench, "farm", WIDTH, HEIGHT, sources, args.clips)
    one_manifest, _, one_output = bench_episode.write_manifest(
        bench, "one", WIDTH, HEIGHT, sources, args.clips)
    cluster = bench.path("cluster")
    os.makedirs(cluster)
    os.chmod(bench.temp, 0o755)
    started = subprocess.run(["bash", CLUSTER_SCRIPT, "start", cluster])
    if started.returncode == 77:
        skip("no cgroup file system is mounted, and slurmd needs one")
        return bench.finish()
    try:
        if started.returncode != 0:
            benchlib.fail("the Slurm cluster did not start")
        env = dict(os.environ, SLURM_CONF=os.path.join(cluster, "slurm.conf"),
                   TESKA_CHUNK_CLIPS=str(CHUNK_CLIPS), TESKA_FFMPEG_BIN=bench.ffmpeg,
                   TESKA_FFPROBE_BIN=bench.ffprobe)
        load_before = open("/proc/loadavg").read().split()[0]
        one_wall, one_job = run_one_node(bench, env, one_manifest)
        load_between = open("/proc/loadavg").read().split()[0]
        farm_wall, join, array, chunk_times, span, join_time = run_farm(bench, env, farm_manifest)
        load_after = open("/proc/loadavg").read().split()[0]
    finally:
        subprocess.run(["bash", CLUSTER_SCRIPT, "stop", cluster])

    ok_one, detail_one = bench_episode.check_output(bench, one_output, total)
    ok_farm, detail_farm = bench_episode.check_output(bench, farm_output, total)
    same, detail_same = bench_episode.compare(bench, one_output, farm_output)
    chunks = len(chunk_times)
    per_node = max(1, cores // 3)
    mean = sum(chunk_times) / chunks
    ratio = farm_wall / one_wall
    benchlib.heading("8. One episode across the farm (%d clips at %dx%d, %d frames, %d chunks "
                     "of %d clips)" % (args.clips, WIDTH, HEIGHT, total, chunks, CHUNK_CLIPS))
    print("  single-node cluster of %d CPUs; one run of each, one after the other (load average"
          " %s, %s, %s)" % (cores, load_before, load_between, load_after))
    benchlib.table(["how", "wall s", "frames/s", "check"], [
        ["one worker, chunked, job %s (whole node)" % one_job, "%.1f" % one_wall,
         "%.0f" % (total / one_wall), detail_one],
        ["submit-episode.sh: array %s + join %s" % (array, join), "%.1f" % farm_wall,
         "%.0f" % (total / farm_wall), detail_farm],
    ])
    print("  farm against one worker: %s" % detail_same)
    print("  chunk tasks: %d, 3 CPUs each, %d at once on this node; each %.0f s on average"
          " (%.0f to %.0f s); the array from first start to last end %.0f s" % (
              chunks, per_node, mean, min(chunk_times), max(chunk_times), span))
    print("  the join (stream copy, the sound encoded once, a full-decode frame count on %d"
          " cores, publication): %.0f s" % (cores, join_time))
    rounds = math.ceil(chunks / per_node)
    print("  model: wall(N nodes) = ceil(%d / (N x %d)) x %.0f s + %.0f s; here N = 1: %d rounds,"
          " %.0f s predicted, %.1f s measured" % (chunks, per_node, mean, join_time, rounds,
                                                   rounds * mean + join_time, farm_wall))
    print("  ratio (farm wall over one worker's): %.2f (target <= 1.3)" % ratio)
    benchlib.summary("8 episode farm", "%.1f s" % farm_wall, "one worker %.1f s" % one_wall,
                     "%.2f" % ratio, "<= 1.3",
                     benchlib.verdict(ratio <= 1.3 and ok_one and ok_farm and same))
    return bench.finish()


if __name__ == "__main__":
    main()
