#!/usr/bin/env python3
"""Checks one run's events file, for the Slurm and container checks.

    expect-events.py FILE ATTEMPT RENDER_ID TERMINAL_JSON

Every line is an event of that run (seq 1, 2, ...; that attempt and render id) with one
terminal event, the last, which must equal TERMINAL_JSON plus the envelope, byte for byte.
Prints the file and exits non-zero otherwise.
"""
import json, sys
path, attempt, render_id, terminal = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
lines = open(path, encoding="utf-8").read().splitlines()
def stop(why):
    print("\n".join(lines))
    sys.exit("%s: %s" % (path, why))
if not lines:
    stop("no events")
events = [json.loads(line) for line in lines]
if [e.get("seq") for e in events] != list(range(1, len(events) + 1)):
    stop("seq is not 1..%d" % len(events))
if any(e.get("attempt") != attempt or e.get("render_id") != render_id for e in events):
    stop("an event is not of render %s, attempt %d" % (render_id, attempt))
ends = [e for e in events if e.get("type") in ("done", "validated", "error")]
if len(ends) != 1:
    stop("%d terminal events" % len(ends))
expected = dict(json.loads(terminal), attempt=attempt, render_id=render_id, seq=len(lines))
text = json.dumps(expected, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
if lines[-1] != text:
    stop("last line\n  %s\nexpected\n  %s" % (lines[-1], text))
