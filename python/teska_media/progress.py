"""Progress of a render from its events: frames, total, phase, elapsed time,
frames per second and time left.

Without "expected_frames" the worker's events carry no total; given the
manifest, `Tracker` adds up the clips' frame windows instead (placeholders
count like sources, a clip with no window counts 0).
"""

from __future__ import annotations

import time
from typing import Any, Callable, Mapping, Optional

from .events import Event, Progress
from .manifest import expected_total

__all__ = ["Tracker", "VALIDATING", "ENCODING", "CHECKING", "FINISHED", "STARTING"]

STARTING = "starting"
VALIDATING = "validating"
ENCODING = "encoding"
# The encoder has reported the last frame; the worker is counting the result's frames.
CHECKING = "checking frames"
FINISHED = "finished"


class Tracker:
    """Feed it every event (`update`); read `phase`, `done`, `total`,
    `elapsed()`, `fps()` and `eta()`. The rate is measured between the first
    and the latest encoder report, so the sound probes and the encoder's start
    do not count. `clock` is a monotonic clock in seconds."""

    def __init__(self, manifest: Optional[Mapping[str, Any]] = None,
                 clock: Callable[[], float] = time.monotonic,
                 started: Optional[float] = None) -> None:
        self.clock = clock
        self.started = clock() if started is None else started
        self.phase = STARTING
        self.done = 0
        self.total: Optional[int] = None
        self.total_source = "none"
        if manifest is not None:
            self.total, self.total_source = expected_total(manifest)
        self._first: Optional[tuple[float, int]] = None
        self._latest: Optional[tuple[float, int]] = None

    def update(self, event: Event, now: Optional[float] = None) -> None:
        now = self.clock() if now is None else now
        if event.terminal:
            self.phase = FINISHED
            return
        if not isinstance(event, Progress) and event.type != "accepted":
            return
        total = getattr(event, "frames_total", None)
        if total is not None:
            self.total, self.total_source = total, "expected_frames"
        self.done = getattr(event, "frames_done", 0)
        if not isinstance(event, Progress) or event.stage == "validate":
            self.phase = VALIDATING
            return
        if self.phase == CHECKING:
            return
        if self._first is None:
            self._first = (now, self.done)
        self._latest = (now, self.done)
        finished = self.total is not None and self.total > 0 and self.done >= self.total
        self.phase = CHECKING if finished else ENCODING

    def elapsed(self, now: Optional[float] = None) -> float:
        """Seconds since the render was started."""
        return (self.clock() if now is None else now) - self.started

    def fps(self) -> Optional[float]:
        """Frames per second between the first and the latest report, or None."""
        if self._first is None or self._latest is None:
            return None
        (t0, d0), (t1, d1) = self._first, self._latest
        if t1 <= t0 or d1 <= d0:
            return None
        return (d1 - d0) / (t1 - t0)

    def eta(self) -> Optional[float]:
        """Seconds of encoding left at the measured rate, or None when unknown."""
        fps = self.fps()
        if fps is None or self.total is None or self.phase != ENCODING:
            return None
        if self.done >= self.total:
            return None
        return (self.total - self.done) / fps

    def fraction(self) -> Optional[float]:
        """Share of the frames encoded, 0 to 1, or None without a total."""
        if not self.total:
            return None
        return min(1.0, self.done / self.total)
