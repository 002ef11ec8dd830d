"""Shared pieces of the benchmark drivers: running commands under run_stats,
medians, tables, the summary rows that run_all.sh prints at the end, and the
command-line options every driver takes."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass


@dataclass
class Run:
    wall_ns: int
    rss_kib: int
    status: str  # "exit:N", "signal:N" or "timeout"


class Bench:
    """What every driver needs: the worker, the helper binaries, the real tools
    and a scratch directory that is removed at the end (unless --keep)."""

    def __init__(self, description):
        parser = argparse.ArgumentParser(description=description)
        parser.add_argument("--worker", required=True, help="the teska-media binary")
        parser.add_argument("--tools", required=True, help="directory of the built helpers")
        parser.add_argument("--runs", type=int, default=0, help="runs per figure (0: default)")
        parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
        self.parser = parser
        self.args = None

    def add_argument(self, *names, **options):
        self.parser.add_argument(*names, **options)

    def start(self):
        self.args = self.parser.parse_args()
        self.worker = os.path.abspath(self.args.worker)
        self.tools = os.path.abspath(self.args.tools)
        self.ffmpeg = os.environ.get("BENCH_FFMPEG") or shutil.which("ffmpeg")
        self.ffprobe = os.environ.get("BENCH_FFPROBE") or shutil.which("ffprobe")
        self.temp = tempfile.mkdtemp(prefix="teska-bench-")
        return self.args

    def runs(self, default):
        return self.args.runs if self.args.runs > 0 else default

    def tool(self, name):
        return os.path.join(self.tools, name)

    def path(self, *parts):
        return os.path.join(self.temp, *parts)

    def finish(self):
        if self.args.keep:
            print("(scratch files kept in %s)" % self.temp)
        else:
            shutil.rmtree(self.temp, ignore_errors=True)

    def run_stats(self, command, runs=1, stdin=None, stdout=None, stderr=None, timeout=None,
                  env=None, stdin_pipe=None):
        """Runs `command` `runs` times under run_stats; returns one Run per run.
        `stdin_pipe` feeds that file through a pipe instead of opening it."""
        argv = [self.tool("run_stats"), "--runs", str(runs)]
        if stdin:
            argv += ["--stdin", stdin]
        if stdin_pipe:
            argv += ["--stdin-pipe", stdin_pipe]
        if stdout:
            argv += ["--stdout", stdout]
        if stderr:
            argv += ["--stderr", stderr]
        if timeout:
            argv += ["--timeout", str(timeout)]
        argv += ["--"] + list(command)
        full_env = dict(os.environ)
        full_env.update(env or {})
        done = subprocess.run(argv, stdout=subprocess.PIPE, env=full_env, check=True, text=True)
        result = []
        for line in done.stdout.splitlines():
            wall, rss, status = line.split()
            result.append(Run(int(wall), int(rss), status))
        return result


def median(values):
    return statistics.median(values)


def events_of(path):
    """The worker's output lines as JSON values (a line that is not JSON is kept as text)."""
    result = []
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            try:
                result.append(json.loads(line))
            except ValueError:
                result.append(line.rstrip("\n"))
    return result


def last_event(path):
    events = events_of(path)
    return events[-1] if events else None


def key_values(line):
    """The fields of a helper's "key=value key=value" line, as a dict of strings."""
    return dict(part.split("=", 1) for part in line.split())


def ms(ns):
    return ns / 1e6


def mib(kib):
    return kib / 1024.0


def table(headers, rows):
    """Prints a plain text table, columns right-aligned except the first."""
    cells = [[str(h) for h in headers]] + [[str(c) for c in row] for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(headers))]
    for n, row in enumerate(cells):
        parts = [row[0].ljust(widths[0])] + [row[i].rjust(widths[i]) for i in range(1, len(row))]
        print("  " + "  ".join(parts).rstrip())
        if n == 0:
            print("  " + "  ".join("-" * w for w in widths))


def heading(text):
    print()
    print(text)
    print("=" * len(text))


def summary(benchmark, figure, reference, ratio, target, verdict):
    """Adds one row to the summary that run_all.sh prints last."""
    path = os.environ.get("BENCH_SUMMARY")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as out:
        out.write("\t".join([benchmark, figure, reference, ratio, target, verdict]) + "\n")


def verdict(ok):
    return "met" if ok else "NOT MET"


def fail(message):
    """A benchmark that cannot produce an honest figure says why and stops."""
    print("FAILED: " + message)
    sys.stdout.flush()
    sys.exit(1)
