#!/usr/bin/env python3
"""One render attempt in a container job, with an exit status a retry rule can use.

    render-attempt.py (--attempt N | --failures N [--ignored-failures M] | --attempt-env VAR)
                      --events DIR MANIFEST

Runs the example host (host.py, one folder up) on MANIFEST as attempt N, keeping every event
line in DIR/events_<N>.jsonl (a new file), then exits with:

    0   the render is done (or the manifest was only validated)
    2   the manifest was not taken: retrying the same text gives the same answer
    3   the job was refused or failed in a way a retry of the same manifest cannot mend
    75  the attempt failed in a way a new attempt can mend: the encoder was killed
        (RENDER_FAILED "ffmpeg 退出码 None", out of memory), the render was stopped by a
        signal (RENDER_FAILED "收到信号 N", a drained node or a preempted pod), the encoder
        could not be waited for (RENDER_FAILED with a system error), another attempt of the
        render still holds its temporary file (RENDER_IN_PROGRESS), or the worker ended
        without a terminal event (killed outright)

The worker itself says 3 for all of those; only the code and message of its last event tell
them apart, so this wrapper reads them. --failures N --ignored-failures M is attempt N+M+1
(a Kubernetes Job's per-index failure counts, counted and ignored; an empty value is 0, as
an absent annotation reads); --attempt-env VAR reads the attempt from VAR (AWS Batch sets
AWS_BATCH_JOB_ATTEMPT, 1 for the first). SIGTERM, SIGINT and SIGHUP are passed to the host,
which passes them to the worker.
"""

import argparse
import json
import os
import signal
import subprocess
import sys

RETRY = 75  # EX_TEMPFAIL
RETRYABLE_CODES = ("RENDER_IN_PROGRESS",)
NOT_RETRYABLE_RENDER_FAILURE = "ffmpeg 退出码 Some("


def last_event(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        return json.loads(lines[-1]) if lines else None
    except (OSError, ValueError):
        return None


def outcome(status, event):
    """The wrapper's exit status for the worker's status and its last event."""
    if status in (0, 2):
        return status
    if event is None or event.get("type") != "error":
        return RETRY  # no terminal event: the worker was killed
    code = event.get("code")
    message = event.get("message") or ""
    if code in RETRYABLE_CODES:
        return RETRY
    if code == "RENDER_FAILED" and not message.startswith(NOT_RETRYABLE_RENDER_FAILURE):
        return RETRY
    return 3


def count(text):
    """A failure count; an annotation that is not there reads as an empty string."""
    return int(text) if text else 0


def attempt_number(args):
    if args.attempt is not None:
        return args.attempt
    if args.failures is not None:
        return args.failures + args.ignored_failures + 1
    value = os.environ.get(args.attempt_env, "")
    if not value.isdigit() or int(value) < 1:
        sys.exit("render-attempt.py: %s is %r, not an attempt number" % (args.attempt_env, value))
    return int(value)


def main():
    parser = argparse.ArgumentParser(description="One render attempt with a retry status.")
    parser.add_argument("manifest")
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("--attempt", type=int)
    which.add_argument("--failures", type=count)
    parser.add_argument("--ignored-failures", type=count, default=0)
    which.add_argument("--attempt-env", metavar="VAR")
    parser.add_argument("--events", metavar="DIR", required=True)
    args = parser.parse_args()
    attempt = attempt_number(args)
    events = os.path.join(args.events, "events_%d.jsonl" % attempt)
    host = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host.py")

    existed = os.path.lexists(events)  # the host refuses it: its own message says so
    child = subprocess.Popen([sys.executable, host, "--attempt", str(attempt),
                              "--events", events, args.manifest])

    def forward(signum, _frame):
        try:
            child.send_signal(signum)
        except OSError:
            pass

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, forward)
    status = child.wait()
    if existed or not os.path.exists(events):
        return status  # the host did not run the render (its own message says why)
    return outcome(status, last_event(events))


if __name__ == "__main__":
    sys.exit(main())
