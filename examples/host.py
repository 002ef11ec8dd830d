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
import os
import shutil
import signal
import sys
import time

try:
    import teska_media
except ImportError:
    # Run from a checkout without the package installed: use the checkout's own.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                    "python"))
    import teska_media
from teska_media import progress as phases

FORWARDED_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# How often a terminal's bar is redrawn while no event arrives (the clock moves on).
BAR_TICK_SECONDS = 0.5
DEFAULT_LOG_INTERVAL = 5.0
# The bar leaves room for figures this wide, so it keeps its length as they appear.
FIGURES_TYPICAL = "elapsed 0:00, 00.0 fps, ETA 0:00"


def default_worker():
    here = os.path.dirname(os.path.abspath(__file__))
    return teska_media.find_worker(checkout=os.path.dirname(here))


with_attempt = teska_media.with_attempt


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
    """What the display shows: the package's tracker of the events (frames,
    total, elapsed time, frame rate, time left), with the display's names for
    the stages: "validate", the stage of the encoder's reports ("render"), and
    "check" once the encoder has reported the last frame and the worker counts
    the finished file's frames."""

    def __init__(self, now):
        self.tracker = teska_media.Tracker(clock=lambda: now, started=now)
        self.stage = None

    @property
    def done(self):
        return self.tracker.done

    @property
    def total(self):
        return self.tracker.total

    def update(self, event, now):
        self.tracker.update(event, now)
        names = {phases.VALIDATING: "validate", phases.CHECKING: "check"}
        self.stage = names.get(self.tracker.phase, event.stage)

    def elapsed(self, now):
        return "elapsed " + clock_text(self.tracker.elapsed(now))

    def text(self, now):
        """'elapsed 0:05, 24.0 fps, ETA 0:05' (the rate and ETA once measurable)."""
        parts = [self.elapsed(now)]
        fps = self.tracker.fps()
        if fps is not None and self.stage != "check":
            parts.append("%.1f fps" % fps)
            eta = self.tracker.eta()
            if eta is not None:
                parts.append("ETA " + clock_text(eta))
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
        total = event.frames_total
        expected = "no total expected" if total is None else "%d frames expected" % total
        self._line("accepted: render %s, attempt %s, %s" % (event.render_id, event.attempt,
                                                             expected))

    def progress(self, event):
        now = self.clock()
        previous = self.figures.stage
        self.figures.update(event, now)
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

    def progress(self, event):
        self.figures.update(event, self.clock())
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
    if isinstance(event, teska_media.Done) and "chunk" in event.extra:
        reused = ", kept from an earlier run" if event.extra.get("reused") else ""
        return "done: chunk %s (%s frames%s); %s" % (event.extra["chunk"], event.frames, reused,
                                                      status_text)
    if isinstance(event, teska_media.Done) and "parts_removed" in event.extra:
        return "done: %s parts removed; %s" % (event.extra["parts_removed"], status_text)
    if isinstance(event, teska_media.Done):
        counted = "frames not counted" if event.frames is None else "%d frames" % event.frames
        total = event.frames_total
        expected = "no total expected" if total is None else "%d expected" % total
        return "done: %s (%s, %s); %s" % (event.output, counted, expected, status_text)
    if isinstance(event, teska_media.Validated):
        total = event.frames_total
        expected = "no total expected" if total is None else "%d frames expected" % total
        return "validated: %d clips (%s); %s" % (event.clips, expected, status_text)
    if isinstance(event, teska_media.Error):
        where = "" if event.clip_id is None else " (clip %s)" % event.clip_id
        return "error %s%s: %s; %s" % (event.code, where, event.message, status_text)
    return "%s; %s" % (event.type, status_text)


def show(view, raw, terminal, reader=None):
    """Shows one line of the worker's output; returns the terminal event, if it
    is one. With `reader` (the run's EventReader) the line is also checked
    against the run's order; the display goes on with an event that is out of
    order, and only a line that is no event at all is shown as such."""
    try:
        event = reader.read(raw) if reader is not None else teska_media.parse_event(raw)
    except teska_media.ProtocolError as e:
        event = e.event
        if event is None:
            text = raw.decode("utf-8", errors="replace").rstrip("\n")
            view.note("host.py: not an event: " + text)
            return terminal
    if isinstance(event, teska_media.Accepted):
        view.accepted(event)
    elif isinstance(event, teska_media.Progress):
        view.progress(event)
    elif event.terminal:
        return event
    return terminal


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
    record = None
    if args.events:
        try:
            record = teska_media.render.create_record(args.events)
        except OSError as e:
            print("host.py: cannot create %s: %s" % (args.events, e.strerror), file=sys.stderr)
            return 2

    view = BarView() if sys.stdout.isatty() else PlainView(interval=args.log_interval)
    try:
        steps = ["--chunk", args.chunk] if args.chunk is not None else []
        # The package starts the worker in a session of its own: Ctrl-C reaches
        # only this host, which passes it on once, so the worker sees one signal
        # and cancels in order.
        render = teska_media.Render.start(manifest, worker=args.worker, attempt=args.attempt,
                                          record=record, capture_stderr=False,
                                          worker_args=steps)
    except OSError as e:
        if record is not None:
            record.close()
        print("host.py: cannot start %s: %s" % (args.worker, e.strerror), file=sys.stderr)
        return 127

    def forward(signum, _frame):
        render.send_signal(signum)

    for sig in FORWARDED_SIGNALS:
        signal.signal(sig, forward)

    terminal = None
    record_noted = False
    for raw in render.lines(tick=view.tick_seconds()):
        if raw is None:
            view.tick()
            continue
        if render.record_error is not None and not record_noted:
            record_noted = True
            view.note("host.py: cannot write %s: %s; the render goes on"
                      % (args.events, render.record_error.strerror))
        terminal = show(view, raw, terminal, render.reader)
    status = render.wait().status

    if status < 0:
        status_text = "worker ended by signal %d" % -status
        status = 128 - status
    else:
        status_text = "exit status %d" % status
    view.finish(summary(terminal, status_text))
    return status


if __name__ == "__main__":
    sys.exit(main())
