"""Running one render attempt: start the worker, write the manifest, read its
events as they come, cancel it, and classify how it ended.

    render = Render.start("ep1.json")
    for event in render.events():
        print(render.progress.phase, render.progress.done, render.progress.total)
    outcome = render.wait()
"""

from __future__ import annotations

import os
import queue
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import IO, Any, Callable, Iterator, Mapping, Optional, Sequence, Union

from .events import Event, EventReader, ProtocolError
from .manifest import ManifestSource, load_manifest, validate, with_attempt
from .outcome import Outcome, classify
from .progress import Tracker

__all__ = ["CANCEL_GRACE_SECONDS", "Render", "find_worker"]

# The worker gives a tool that ignores the cancel 5 seconds before it kills it;
# twice that leaves it room to remove its temporary file and report.
CANCEL_GRACE_SECONDS = 10.0

_CHECKOUT = Path(__file__).resolve().parent.parent.parent


def find_worker(explicit: Optional[str] = None, checkout: Optional[Union[str, Path]] = None) -> str:
    """The worker to run: `explicit`, else $TESKA_MEDIA, else build/teska-media
    of the checkout (this package's own when it runs from one) when it exists,
    else teska-media on PATH."""
    if explicit:
        return explicit
    env = os.environ.get("TESKA_MEDIA")
    if env:
        return env
    built = Path(checkout if checkout is not None else _CHECKOUT) / "build" / "teska-media"
    if os.access(built, os.X_OK):
        return str(built)
    return "teska-media"


def create_record(path: Union[str, Path]) -> IO[bytes]:
    """A new file for the event record. An existing name, a symbolic link
    included, is refused rather than followed or overwritten."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    return os.fdopen(fd, "wb", buffering=0)


def _record_file(target: Union[str, Path, IO[bytes], None]) -> Optional[IO[bytes]]:
    if target is None or isinstance(target, (str, Path)):
        return None if target is None else create_record(target)
    return target


def _feed(stream: IO[bytes], data: bytes) -> None:
    try:
        stream.write(data)
    except OSError:
        pass  # the worker ended early; its status and events say why
    finally:
        try:
            stream.close()
        except OSError:
            pass


def _pump(stream: IO[bytes], lines: "queue.Queue[Optional[bytes]]") -> None:
    try:
        for raw in stream:
            lines.put(raw)
    finally:
        lines.put(None)


class Render:
    """One running attempt. Make it with `Render.start`; iterate `events()`
    (or `lines()` for the raw bytes) until the worker's output ends; then
    `wait()` for the `Outcome`. `progress` follows the events. `cancel()` may be
    called from any thread or a signal handler."""

    def __init__(self, process: "subprocess.Popen[bytes]", manifest: Optional[dict[str, Any]],
                 record: Optional[IO[bytes]], clock: Callable[[], float],
                 record_times: Optional[IO[bytes]] = None) -> None:
        self.process = process
        self.manifest = manifest
        self.progress = Tracker(manifest, clock=clock)
        self.reader = EventReader()
        self.protocol_error: Optional[ProtocolError] = None
        self.record_error: Optional[OSError] = None
        self.cancelled = False
        self.stderr = ""
        self._clock = clock
        self._record = record
        self._record_times = record_times
        self._lines: "queue.Queue[Optional[bytes]]" = queue.Queue()
        self._ended = False
        self._outcome: Optional[Outcome] = None
        self._threads = [
            threading.Thread(target=_pump, args=(process.stdout, self._lines), daemon=True)
        ]
        if process.stderr is not None:
            self._threads.append(threading.Thread(target=self._collect_stderr, daemon=True))
        for thread in self._threads:
            thread.start()

    @classmethod
    def start(cls, manifest: ManifestSource, *, worker: Optional[str] = None,
              attempt: Optional[int] = None, strict: bool = False,
              record: Union[str, Path, IO[bytes], None] = None,
              record_times: Union[str, Path, IO[bytes], None] = None,
              env: Optional[Mapping[str, str]] = None,
              cwd: Optional[Union[str, Path]] = None, capture_stderr: bool = True,
              clock: Callable[[], float] = time.monotonic,
              worker_args: Sequence[str] = ()) -> "Render":
        """Starts the worker (`find_worker(worker)`) in a session and process
        group of its own, so a terminal's Ctrl-C reaches only the host, and
        writes the manifest (a dict, or a file sent byte for byte) from a
        thread of its own. `attempt` renders it as that attempt; `strict`
        first checks it against the authoring schema (raising
        `ManifestInvalid`); `record` names a new file (or is an open binary
        file) that receives every line of the worker as it arrives, and
        `record_times` one that gets the arrival of each line, in seconds since
        the start, one a line (what teska-report reads as EVENTS.times).
        `worker_args` go on the worker's command line (["--chunk", "3"] for one
        farm step). Raises OSError when a record cannot be created or the
        worker cannot be started."""
        if strict:
            validate(manifest, strict=True)
        data, parsed = load_manifest(manifest)
        if attempt is not None:
            data = with_attempt(data, attempt)
            if parsed is not None:
                parsed = with_attempt(parsed, attempt)
        record_file = _record_file(record)
        times_file = None
        try:
            times_file = _record_file(record_times)
            process = subprocess.Popen(
                [find_worker(worker), *worker_args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE if capture_stderr else None, env=None if env is None
                else dict(env), cwd=cwd, start_new_session=True)
        except OSError:
            for f in (record_file, times_file):
                if f is not None:
                    f.close()
            raise
        threading.Thread(target=_feed, args=(process.stdin, data), daemon=True).start()
        return cls(process, parsed, record_file, clock, times_file)

    @property
    def pid(self) -> int:
        return self.process.pid

    def _collect_stderr(self) -> None:
        assert self.process.stderr is not None
        self.stderr = self.process.stderr.read().decode("utf-8", errors="replace")

    def lines(self, tick: Optional[float] = None) -> Iterator[Optional[bytes]]:
        """The worker's output lines as they arrive (with their line feed),
        each already written to the record. With `tick`, None comes whenever
        no line arrived for that many seconds (to redraw a clock)."""
        while not self._ended:
            try:
                raw = self._lines.get(timeout=tick)
            except queue.Empty:
                yield None
                continue
            if raw is None:
                self._ended = True
                break
            self._write_record(raw)
            yield raw

    def events(self, tick: Optional[float] = None) -> Iterator[Optional[Event]]:
        """The events as typed objects, as they arrive, with `progress`
        updated before each is handed out. Raises `ProtocolError` on a line
        that is not an event, a gap in "seq", an event after the terminal one,
        and when the output ends without a terminal event; `wait()` still
        classifies the run afterwards. With `tick`, as for `lines`."""
        for raw in self.lines(tick):
            if raw is None:
                yield None
                continue
            try:
                event = self.reader.read(raw)
            except ProtocolError as e:
                self.protocol_error = e
                raise
            self.progress.update(event, self._clock())
            yield event
        try:
            self.reader.end()
        except ProtocolError as e:
            self.protocol_error = e
            self.process.wait()
            raise

    def _write_record(self, raw: bytes) -> None:
        if self.record_error is not None:
            return
        stamp = ("%.6f\n" % self.progress.elapsed(self._clock())).encode("ascii")
        try:
            for stream, data in ((self._record, raw), (self._record_times, stamp)):
                if stream is None:
                    continue
                view = memoryview(data)
                while view:
                    view = view[stream.write(view):]
        except OSError as e:
            self.record_error = e

    def send_signal(self, signum: int) -> None:
        """Passes a signal to the worker alone (not its group), as a host passes
        on the Ctrl-C or SIGTERM it received."""
        if self.process.returncode is None:
            try:
                os.kill(self.process.pid, signum)
            except ProcessLookupError:
                pass

    def cancel(self, grace: float = CANCEL_GRACE_SECONDS) -> None:
        """Cancels the render: SIGTERM to the worker, which stops its tool,
        removes its temporary file and reports; if it has not ended after
        `grace` seconds, SIGKILL to its whole process group (the worker and
        every tool it started). Returns at once; keep reading the events."""
        self.cancelled = True
        self.send_signal(signal.SIGTERM)
        threading.Thread(target=self._kill_after, args=(grace,), daemon=True).start()

    def _kill_after(self, grace: float) -> None:
        try:
            self.process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            # Not yet reaped, so the group id cannot have been taken by anyone else.
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def wait(self) -> Outcome:
        """Reads whatever output is left, waits for the worker and classifies
        the run. Call it after `events()` has ended (or raised)."""
        if self._outcome is not None:
            return self._outcome
        for raw in self.lines():
            if raw is not None:
                try:
                    event = self.reader.read(raw)
                    self.progress.update(event, self._clock())
                except ProtocolError as e:
                    self.protocol_error = self.protocol_error or e
        status = self.process.wait()
        for thread in self._threads:
            thread.join()
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()
        for stream in (self._record, self._record_times):
            if stream is not None:
                stream.close()
        self._outcome = classify(self.reader.terminal, status, manifest=self.manifest,
                                 cancelled=self.cancelled, stderr=self.stderr)
        return self._outcome

    def __enter__(self) -> "Render":
        return self

    def __exit__(self, *exc: Any) -> None:
        if self.process.returncode is None and exc[0] is not None:
            self.cancel()
        self.wait()
