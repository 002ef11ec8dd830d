#!/usr/bin/env python3
"""A small teska-media host: runs one render and shows its progress.

    python3 examples/host.py [--worker PATH] [--attempt N] [--events FILE]
                             [--log-interval SECONDS] [--chunk STEP] MANIFEST

Starts the worker, writes the manifest file to its standard input, and reads
its events, one JSON object per line. On a terminal a progress bar shows the
frames, the elapsed time, the frame rate and the time left, then "checking"
while the worker counts the finished file's frames. Without a terminal (a log,
a pipe, a farm's task log) the same figures come as plain lines, one every
--log-interval seconds (default 5; 0 prints one per event). The last line is a
summary of the terminal event and the worker's exit status, and the host exits
with that status. Ctrl-C (SIGINT), SIGTERM and SIGHUP are passed on to the
worker, which cancels the render cleanly: the encoder is stopped, the
temporary file removed, and nothing is published.

--attempt N sets the manifest's "attempt" to N before it is sent (a scheduler
that runs a render again passes its restart count this way); only that member
is changed. --events FILE keeps a copy of every line the worker writes; FILE
must not exist yet, so an earlier attempt's record is never overwritten.

--chunk STEP runs one step of a render whose chunks are farm tasks instead
of the whole render: "plan", a chunk number, "join" or "drop" (the worker's
--chunk option; examples/slurm/submit-episode.sh uses it).

The worker is --worker, else $TESKA_MEDIA, else build/teska-media of this
checkout when it exists, else teska-media on PATH. Python standard library only.
"""

import argparse
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

FORWARDED_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# How often a terminal's bar is redrawn while no event arrives (the clock moves on).
BAR_TICK_SECONDS = 0.5
DEFAULT_LOG_INTERVAL = 5.0
# The bar leaves room for figures this wide, so it keeps its length as they appear.
FIGURES_TYPICAL = "elapsed 0:00, 00.0 fps, ETA 0:00"


def default_worker():
    env = os.environ.get("TESKA_MEDIA")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.join(os.path.dirname(here), "build", "teska-media")
    if os.access(built, os.X_OK):
        return built
    return "teska-media"


_WHITE_SPACE = " \t\n\r"


def _members(text):
    """The top-level members of a JSON object or elements of an array: a list of
    (name or index, start, end) spans of their values, the kind, and the offset
    of the closing bracket. Raises ValueError for any other text."""
    decoder = json.JSONDecoder()

    def skip(i):
        while i < len(text) and text[i] in _WHITE_SPACE:
            i += 1
        return i

    i = skip(0)
    if i >= len(text) or text[i] not in "{[":
        raise ValueError("not an object or array")
    kind = text[i]
    close = "}" if kind == "{" else "]"
    spans = []
    i = skip(i + 1)
    while i < len(text) and text[i] != close:
        name = len(spans)
        if kind == "{":
            if text[i] != '"':
                raise ValueError("no member name")
            name, i = json.decoder.scanstring(text, i + 1)
            i = skip(i)
            if text[i:i + 1] != ":":
                raise ValueError("no colon")
            i = skip(i + 1)
        _, end = decoder.raw_decode(text, i)
        spans.append((name, i, end))
        i = skip(end)
        if text[i:i + 1] == ",":
            i = skip(i + 1)
    if i >= len(text):
        raise ValueError("not closed")
    return spans, kind, i


def with_attempt(data, attempt):
    """The manifest bytes with "attempt" set to `attempt`. Only that value is
    written over (or inserted, after the opening brace); every other byte stays
    as it was, so the worker judges the same manifest and places any error where
    the file has it. A text that this cannot read goes unchanged: the worker's
    own error says what is wrong with it."""
    number = str(attempt)
    try:
        text = data.decode("utf-8")
        spans, kind, close = _members(text)
    except (ValueError, RecursionError):
        return data
    if kind == "{":
        targets = [(start, end) for name, start, end in spans if name == "attempt"]
        if not targets:
            opening = text.index("{") + 1
            member = '"attempt":%s%s' % (number, "," if spans else "")
            return (text[:opening] + member + text[opening:]).encode("utf-8")
    else:
        # The array form: protocol, render_id, attempt, ...
        if len(spans) < 2:
            return data
        if len(spans) == 2:
            return (text[:spans[1][2]] + "," + number + text[spans[1][2]:]).encode("utf-8")
        targets = [spans[2][1:]]
    for start, end in reversed(targets):
        text = text[:start] + number + text[end:]
    return text.encode("utf-8")


def clock_text(seconds):
    """'0:07', '12:34', '1:02:03'."""
    whole = int(max(0, seconds))
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    if hours:
        return "%d:%02d:%02d" % (hours, minutes, secs)
    return "%d:%02d" % (minutes, secs)


def frames_text(done, total):
    """'24/84 frames (28%)', or '24 frames' when there is no total."""
    if total is None:
        return "%d frames" % done
    if total == 0:
        return "%d/0 frames" % done
    percent = min(100, done * 100 // total)
    return "%d/%d frames (%d%%)" % (done, total, percent)


class Figures:
    """What the display shows, from the events so far and the clock: the
    stage, the frames, the time since the host started, the encoder's frame
    rate and the time it still needs. Once the encoder has reported the last
    frame, the worker counts the finished file's frames: the "check" stage."""

    def __init__(self, now):
        self.started = now
        self.stage = None
        self.done = 0
        self.total = None
        # The first and the latest encoder report: the rate is measured between
        # them, so the sound probes and the encoder's start-up do not count.
        self.first = None
        self.latest = None

    def update(self, stage, done, total, now):
        self.done, self.total = done, total
        if stage == "validate":
            self.stage = stage
            return
        if self.stage == "check":
            return
        if self.first is None:
            self.first = (now, done)
        self.latest = (now, done)
        self.stage = "check" if total and done >= total else stage

    def fps(self):
        """Frames per second between the first and the latest report, or None."""
        if self.first is None or self.latest is None:
            return None
        (t0, d0), (t1, d1) = self.first, self.latest
        if t1 <= t0 or d1 <= d0:
            return None
        return (d1 - d0) / (t1 - t0)

    def elapsed(self, now):
        return "elapsed " + clock_text(now - self.started)

    def text(self, now):
        """'elapsed 0:05, 24.0 fps, ETA 0:05' (the rate and ETA once measurable)."""
        parts = [self.elapsed(now)]
        fps = self.fps()
        if fps is not None and self.stage != "check":
            parts.append("%.1f fps" % fps)
            if self.total is not None and self.done < self.total:
                parts.append("ETA " + clock_text((self.total - self.done) / fps))
        return ", ".join(parts)


class PlainView:
    """Plain lines for logs and pipes: every line is whole and flushed at once.
    Progress comes at most once per `interval` seconds (and on a tick when no
    event arrived for that long), besides the first line of each stage."""

    def __init__(self, out=None, clock=time.monotonic, interval=DEFAULT_LOG_INTERVAL):
        self.out = out or sys.stdout
        self.clock = clock
        self.interval = interval
        self.figures = Figures(clock())
        self.last_line = None

    def tick_seconds(self):
        return self.interval if self.interval > 0 else None

    def accepted(self, event):
        total = event.get("frames_total")
        expected = "no total expected" if total is None else "%d frames expected" % total
        self._line("accepted: render %s, attempt %s, %s"
                   % (event.get("render_id"), event.get("attempt"), expected))

    def progress(self, stage, done, total):
        now = self.clock()
        previous = self.figures.stage
        self.figures.update(stage, done, total, now)
        if self.figures.stage != previous or self._due(now):
            self._progress_line(now)

    def tick(self):
        now = self.clock()
        if self.interval > 0 and self.figures.stage in ("render", "check") and self._due(now):
            self._progress_line(now)

    def note(self, text):
        self._line(text)

    def finish(self, text):
        self._line(text)

    def _due(self, now):
        return self.last_line is None or now - self.last_line >= self.interval

    def _progress_line(self, now):
        figures = self.figures
        self.last_line = now
        if figures.stage == "validate":
            self._line("progress validate %s" % frames_text(figures.done, figures.total))
        elif figures.stage == "check":
            self._line("checking frames: %d encoded, %s" % (figures.done, figures.elapsed(now)))
        else:
            self._line("progress %s %s, %s" % (figures.stage, frames_text(figures.done, figures.total),
                                               figures.text(now)))

    def _line(self, text):
        self.out.write(text + "\n")
        self.out.flush()


class BarView(PlainView):
    """A bar redrawn in place on one terminal line, with the figures beside it."""

    def __init__(self, out=None, clock=time.monotonic, width=None):
        super().__init__(out, clock)
        encoding = getattr(self.out, "encoding", None) or ""
        fancy = encoding.lower().replace("-", "") == "utf8"
        self.full, self.empty = ("\u2588", "\u2591") if fancy else ("#", "-")
        self.width = width
        self.drawn = None
        self.tail_width = 0

    def tick_seconds(self):
        return BAR_TICK_SECONDS

    def progress(self, stage, done, total):
        self.figures.update(stage, done, total, self.clock())
        self._draw()

    def tick(self):
        if self.drawn is not None:
            self._draw()

    def _draw(self):
        figures = self.figures
        now = self.clock()
        width = self.width or shutil.get_terminal_size((80, 24)).columns
        label = "%-8s " % figures.stage
        done, total = figures.done, figures.total
        # Padded to its widest form so the bar keeps its length as the numbers grow.
        widest = frames_text(total, total) if total else ""
        figures_text = ("checking frames, " + figures.elapsed(now) if figures.stage == "check"
                        else figures.text(now))
        tail = (" " + frames_text(done, total).ljust(len(widest)) + "  "
                + figures_text.ljust(len(FIGURES_TYPICAL)))
        self.tail_width = max(self.tail_width, len(tail))
        tail = tail.ljust(self.tail_width)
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
            self.out.write("\r" + text + "\x1b[K")
            self.out.flush()
            self.drawn = text

    def note(self, text):
        self._end_bar()
        self._line(text)

    def finish(self, text):
        self._end_bar()
        self._line(text)

    def _end_bar(self):
        if self.drawn is not None:
            self.out.write("\r" + self.drawn + "\x1b[K\n")
            self.drawn = None


def summary(event, status_text):
    """One line for the run's terminal event (or its absence)."""
    if event is None:
        return "no terminal event; " + status_text
    kind = event.get("type")
    if kind == "done" and "chunk" in event:
        reused = ", kept from an earlier run" if event.get("reused") else ""
        return "done: chunk %s (%s frames%s); %s" % (event["chunk"], event.get("frames"), reused,
                                                      status_text)
    if kind == "done" and "parts_removed" in event:
        return "done: %s parts removed; %s" % (event["parts_removed"], status_text)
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


def show(view, raw, terminal):
    """Shows one line of the worker's output; returns the terminal event, if it is one."""
    text = raw.decode("utf-8", errors="replace").rstrip("\n")
    try:
        event = json.loads(text)
    except ValueError:
        event = None
    if not isinstance(event, dict):
        view.note("host.py: not an event: " + text)
        return terminal
    kind = event.get("type")
    if kind == "accepted":
        view.accepted(event)
    elif kind == "progress":
        view.progress(event.get("stage", "?"), event.get("frames_done") or 0,
                      event.get("frames_total"))
    elif kind in ("done", "validated", "error"):
        return event
    return terminal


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


def read_lines(stream, lines):
    """Hands the worker's output lines to the main thread; None marks the end."""
    try:
        for raw in stream:
            lines.put(raw)
    finally:
        lines.put(None)


def create_events_file(path):
    """A new file for the event record. An existing name, a symbolic link
    included, is refused rather than followed or overwritten."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o644)
    return os.fdopen(fd, "wb", buffering=0)


def write_all(stream, data):
    view = memoryview(data)
    while view:
        view = view[stream.write(view):]


def positive_int(text):
    try:
        value = int(text, 10)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("not a whole number from 1 up: %r" % text)
    return value


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value >= 0:
        raise argparse.ArgumentTypeError("not a number of seconds: %r" % text)
    return value


def main():
    parser = argparse.ArgumentParser(description="Run one teska-media render and show it.")
    parser.add_argument("manifest", help="render manifest (JSON file)")
    parser.add_argument("--worker", default=default_worker(),
                        help="the teska-media binary (default: $TESKA_MEDIA, build/teska-media, "
                             "or teska-media on PATH)")
    parser.add_argument("--attempt", type=positive_int,
                        help="set the manifest's attempt to this number before sending it")
    parser.add_argument("--events", metavar="FILE",
                        help="also write every line of the worker to FILE (a new file)")
    parser.add_argument("--log-interval", type=seconds, default=DEFAULT_LOG_INTERVAL,
                        metavar="SECONDS",
                        help="without a terminal, seconds between progress lines "
                             "(default %g; 0: one per event)" % DEFAULT_LOG_INTERVAL)
    parser.add_argument("--chunk", metavar="STEP",
                        help="one step of a farm-split render: plan, a chunk number, join or drop")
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
    if args.attempt is not None:
        manifest = with_attempt(manifest, args.attempt)
    record = None
    if args.events:
        try:
            record = create_events_file(args.events)
        except OSError as e:
            print("host.py: cannot create %s: %s" % (args.events, e.strerror), file=sys.stderr)
            return 2

    view = BarView() if sys.stdout.isatty() else PlainView(interval=args.log_interval)
    try:
        # A session of its own: Ctrl-C reaches only this host, which passes it on
        # once, so the worker sees one signal and cancels in order.
        command = [args.worker] + (["--chunk", args.chunk] if args.chunk is not None else [])
        worker = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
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
    lines = queue.Queue()
    reader = threading.Thread(target=read_lines, args=(worker.stdout, lines), daemon=True)
    reader.start()

    terminal = None
    record_failed = False
    while True:
        try:
            raw = lines.get(timeout=view.tick_seconds())
        except queue.Empty:
            view.tick()
            continue
        if raw is None:
            break
        if record is not None and not record_failed:
            try:
                write_all(record, raw)
            except OSError as e:
                record_failed = True
                view.note("host.py: cannot write %s: %s; the render goes on"
                          % (args.events, e.strerror))
        terminal = show(view, raw, terminal)
    reader.join()
    worker.stdout.close()
    status = worker.wait()
    feeder.join()
    if record is not None:
        record.close()

    if status < 0:
        status_text = "worker ended by signal %d" % -status
        status = 128 - status
    else:
        status_text = "exit status %d" % status
    view.finish(summary(terminal, status_text))
    return status


if __name__ == "__main__":
    sys.exit(main())
