#!/usr/bin/env python3
"""A small teska-media host: runs one render and shows its progress.

    python3 examples/host.py [--worker PATH] MANIFEST

Starts the worker, writes the manifest file to its standard input, and reads
its events, one JSON object per line. On a terminal the "progress" events
drive a progress bar; otherwise each one is printed as a plain line. The last
line is a summary of the terminal event and the worker's exit status, and the
host exits with that status. Ctrl-C (SIGINT), SIGTERM and SIGHUP are passed on
to the worker, which cancels the render cleanly: the encoder is stopped, the
temporary file removed, and nothing is published.

The worker is --worker, else $TESKA_MEDIA, else build/teska-media of this
checkout when it exists, else teska-media on PATH. Python standard library only.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import threading

FORWARDED_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def default_worker():
    env = os.environ.get("TESKA_MEDIA")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.join(os.path.dirname(here), "build", "teska-media")
    if os.access(built, os.X_OK):
        return built
    return "teska-media"


def frames_text(done, total):
    """'24/84 frames (28%)', or '24 frames' when there is no total."""
    if total is None:
        return "%d frames" % done
    if total == 0:
        return "%d/0 frames" % done
    percent = min(100, done * 100 // total)
    return "%d/%d frames (%d%%)" % (done, total, percent)


def summary(event, status_text):
    """One line for the run's terminal event (or its absence)."""
    if event is None:
        return "no terminal event; " + status_text
    kind = event.get("type")
    if kind == "done":
        frames = event.get("frames")
        total = event.get("frames_total")
        counted = "frames not counted" if frames is None else "%d frames" % frames
        expected = "no total expected" if total is None else "%d expected" % total
        return "done: %s (%s, %s); %s" % (event.get("output"), counted, expected, status_text)
    if kind == "validated":
        total = event.get("frames_total")
        expected = "no total expected" if total is None else "%d frames expected" % total
        return "validated: %d clips (%s); %s" % (event.get("clips", 0), expected, status_text)
    if kind == "error":
        where = ""
        if event.get("clip_id") is not None:
            where = " (clip %s)" % event["clip_id"]
        return "error %s%s: %s; %s" % (event.get("code"), where, event.get("message"), status_text)
    return "%s; %s" % (kind, status_text)


class PlainView:
    """One line per event, flushed at once, for logs and pipes."""

    def accepted(self, event):
        total = event.get("frames_total")
        expected = "no total expected" if total is None else "%d frames expected" % total
        self._line("accepted: render %s, attempt %s, %s"
                   % (event.get("render_id"), event.get("attempt"), expected))

    def progress(self, stage, done, total):
        self._line("progress %s %s" % (stage, frames_text(done, total)))

    def note(self, text):
        self._line(text)

    def finish(self, text):
        self._line(text)

    def _line(self, text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


class BarView(PlainView):
    """A bar redrawn in place on one terminal line."""

    def __init__(self):
        fancy = (sys.stdout.encoding or "").lower().replace("-", "") == "utf8"
        self.full, self.empty = ("\u2588", "\u2591") if fancy else ("#", "-")
        self.drawn = None

    def progress(self, stage, done, total):
        width = shutil.get_terminal_size((80, 24)).columns
        label = "%-8s " % stage
        # Padded to its widest form so the bar keeps its length as the numbers grow.
        widest = frames_text(total, total) if total else ""
        tail = " " + frames_text(done, total).ljust(len(widest))
        # A few columns spare, so a "^C" echoed by the terminal stays on this line.
        room = max(10, width - len(label) - len(tail) - 6)
        if total:
            filled = min(room, done * room // total)
            bar = self.full * filled + self.empty * (room - filled)
        else:
            # Without a total there is nothing to fill; show motion instead.
            spot = done % room
            bar = self.empty * spot + self.full + self.empty * (room - spot - 1)
        text = (label + "[" + bar + "]" + tail)[: max(1, width - 1)]
        if text != self.drawn:
            sys.stdout.write("\r" + text + "\x1b[K")
            sys.stdout.flush()
            self.drawn = text

    def note(self, text):
        self._end_bar()
        self._line(text)

    def finish(self, text):
        self._end_bar()
        self._line(text)

    def _end_bar(self):
        if self.drawn is not None:
            sys.stdout.write("\r" + self.drawn + "\x1b[K\n")
            self.drawn = None


def feed(stream, data):
    """Writes the manifest and closes the worker's standard input."""
    try:
        stream.write(data)
    except (BrokenPipeError, OSError):
        pass  # the worker ended early; its status and events say why
    finally:
        try:
            stream.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description="Run one teska-media render and show it.")
    parser.add_argument("manifest", help="render manifest (JSON file)")
    parser.add_argument("--worker", default=default_worker(),
                        help="the teska-media binary (default: $TESKA_MEDIA, build/teska-media, "
                             "or teska-media on PATH)")
    args = parser.parse_args()

    try:
        sys.stdout.reconfigure(errors="backslashreplace")
    except AttributeError:
        pass
    try:
        with open(args.manifest, "rb") as f:
            manifest = f.read()
    except OSError as e:
        print("host.py: cannot read %s: %s" % (args.manifest, e.strerror), file=sys.stderr)
        return 2

    try:
        # A session of its own: Ctrl-C reaches only this host, which passes it on
        # once, so the worker sees one signal and cancels in order.
        worker = subprocess.Popen([args.worker], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  start_new_session=True)
    except OSError as e:
        print("host.py: cannot start %s: %s" % (args.worker, e.strerror), file=sys.stderr)
        return 127

    def forward(signum, _frame):
        try:
            worker.send_signal(signum)
        except OSError:
            pass

    for sig in FORWARDED_SIGNALS:
        signal.signal(sig, forward)

    feeder = threading.Thread(target=feed, args=(worker.stdin, manifest), daemon=True)
    feeder.start()

    view = BarView() if sys.stdout.isatty() else PlainView()
    terminal = None
    for raw in worker.stdout:
        text = raw.decode("utf-8", errors="replace").rstrip("\n")
        try:
            event = json.loads(text)
        except ValueError:
            view.note("host.py: not an event: " + text)
            continue
        if not isinstance(event, dict):
            view.note("host.py: not an event: " + text)
            continue
        kind = event.get("type")
        if kind == "accepted":
            view.accepted(event)
        elif kind == "progress":
            view.progress(event.get("stage", "?"), event.get("frames_done") or 0,
                          event.get("frames_total"))
        elif kind in ("done", "validated", "error"):
            terminal = event
    worker.stdout.close()
    status = worker.wait()
    feeder.join()

    if status < 0:
        status_text = "worker ended by signal %d" % -status
        status = 128 - status
    else:
        status_text = "exit status %d" % status
    view.finish(summary(terminal, status_text))
    return status


if __name__ == "__main__":
    sys.exit(main())
