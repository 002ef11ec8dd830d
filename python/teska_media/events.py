"""The worker's events as typed objects.

Every line the worker writes in manifest mode is one JSON object. `parse_event`
turns one line into an instance of the class for its "type"; members a class
does not know are kept in `extra`, so a newer worker's additions are never
lost. `EventReader` reads a whole run: it checks that "seq" rises by one from
1, that nothing follows the terminal event, and (at `end()`) that there was a
terminal event at all, and raises `ProtocolError` when not.
"""

from __future__ import annotations

import dataclasses
import json
from dataclasses import dataclass, field
from typing import Any, ClassVar, Optional, Union

__all__ = [
    "Accepted",
    "Done",
    "Error",
    "Event",
    "EventReader",
    "Progress",
    "ProtocolError",
    "UnknownEvent",
    "Validated",
    "parse_event",
    "TERMINAL_TYPES",
]

TERMINAL_TYPES = ("validated", "done", "error")


class ProtocolError(Exception):
    """The worker's output broke the event protocol: a line that is not a JSON
    object, a member of the wrong type, a gap in "seq", an event after the
    terminal one, or a stream that ended without a terminal event. `event` is
    the event concerned when the line itself could be read."""

    def __init__(self, message: str, line: Optional[bytes] = None,
                 event: Optional["Event"] = None) -> None:
        super().__init__(message)
        self.line = line
        self.event = event


@dataclass(frozen=True, kw_only=True)
class Event:
    """The envelope every event carries. `render_id` and `attempt` are None
    only on the unenveloped BAD_MANIFEST line; `seq` is None only when a line
    lacks it (which `EventReader` refuses). `line` is the line as the worker
    wrote it, without its line feed."""

    type: str
    seq: Optional[int] = None
    render_id: Optional[str] = None
    attempt: Optional[int] = None
    extra: dict[str, Any] = field(default_factory=dict)
    line: bytes = b""

    TYPE: ClassVar[str] = ""

    @property
    def terminal(self) -> bool:
        return self.type in TERMINAL_TYPES


@dataclass(frozen=True, kw_only=True)
class Accepted(Event):
    """The manifest's protocol matched; always the first event of a taken job."""

    stage: str = "validate"
    revision: Optional[int] = None
    profile: Any = None
    frames_total: Optional[int] = None
    frames_done: int = 0

    TYPE: ClassVar[str] = "accepted"


@dataclass(frozen=True, kw_only=True)
class Progress(Event):
    """Stage "validate" once after the checks, then stage "render" for every
    frame count the encoder reports (relayed as given: not always rising)."""

    stage: str = ""
    frames_done: int = 0
    frames_total: Optional[int] = None

    TYPE: ClassVar[str] = "progress"


@dataclass(frozen=True, kw_only=True)
class Validated(Event):
    """Terminal: a manifest without an output passed every check."""

    stage: str = "validate"
    clips: int = 0
    frames_total: Optional[int] = None

    TYPE: ClassVar[str] = "validated"


@dataclass(frozen=True, kw_only=True)
class Done(Event):
    """Terminal: the checked file was published at `output`. `frames` None
    means the frames could not be counted (not checked), never zero."""

    stage: str = "render"
    output: str = ""
    frames: Optional[int] = None
    frames_total: Optional[int] = None

    TYPE: ClassVar[str] = "done"


@dataclass(frozen=True, kw_only=True)
class Error(Event):
    """Terminal: a failure ended the run. `message` is the worker's own text
    (Chinese); `teska_media.outcome.classify` explains it in English.
    `has_shot_id` tells a missing file (which always names its shot, null
    included) from a formal render's missing source (which never does)."""

    code: str = ""
    message: str = ""
    clip_id: Optional[str] = None
    shot_id: Optional[str] = None
    has_shot_id: bool = False
    frames: Optional[int] = None

    TYPE: ClassVar[str] = "error"


@dataclass(frozen=True, kw_only=True)
class UnknownEvent(Event):
    """An event type this package does not know; every member is in `extra`."""


_KNOWN: tuple[type[Event], ...] = (Accepted, Progress, Validated, Done, Error)
EVENT_CLASSES: dict[str, type[Event]] = {cls.TYPE: cls for cls in _KNOWN}

# The JSON kinds a member may hold; None in a tuple allows null.
_INT = (int,)
_OPT_INT = (int, None)
_OPT_STR = (str, None)
_MEMBER_KINDS: dict[str, tuple[Optional[type], ...]] = {
    "seq": _INT,
    "render_id": (str,),
    "attempt": _INT,
    "stage": (str,),
    "revision": _OPT_INT,
    "frames_total": _OPT_INT,
    "frames_done": _INT,
    "clips": _INT,
    "output": (str,),
    "frames": _OPT_INT,
    "code": (str,),
    "message": (str,),
    "clip_id": _OPT_STR,
    "shot_id": _OPT_STR,
}


def _kind_ok(value: Any, kinds: tuple[Optional[type], ...]) -> bool:
    if value is None:
        return None in kinds
    if isinstance(value, bool):
        return False
    return any(k is not None and isinstance(value, k) for k in kinds)


def parse_event(line: Union[bytes, str]) -> Event:
    """One line of the worker's output as an event object. Raises
    `ProtocolError` when the line is not a JSON object with a string "type",
    or when a member this package knows holds the wrong kind of value."""
    raw = line.encode("utf-8") if isinstance(line, str) else bytes(line)
    raw = raw.rstrip(b"\n")
    try:
        members = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise ProtocolError("not a JSON line: %r" % raw[:200], line=raw) from None
    if not isinstance(members, dict) or not isinstance(members.get("type"), str):
        raise ProtocolError("not an event (no \"type\"): %r" % raw[:200], line=raw)
    cls = EVENT_CLASSES.get(members["type"], UnknownEvent)
    known = {f.name for f in dataclasses.fields(cls)} - {"extra", "line", "has_shot_id"}
    values: dict[str, Any] = {}
    extra: dict[str, Any] = {}
    for name, value in members.items():
        if name not in known:
            extra[name] = value
            continue
        kinds = _MEMBER_KINDS.get(name)
        if kinds is not None and not _kind_ok(value, kinds):
            kind = cls.TYPE or members["type"]
            raise ProtocolError("member %r of a %r event holds %r" % (name, kind, value),
                                line=raw)
        values[name] = value
    if cls is Error:
        values["has_shot_id"] = "shot_id" in members
    return cls(**values, extra=extra, line=raw)


class EventReader:
    """Reads the events of one run in order and enforces the envelope rules.

    `read(line)` returns the event or raises `ProtocolError`; for a gap in
    "seq" the error's `event` holds the event that was read, so a lenient host
    can go on with it. `end()` raises when no terminal event came."""

    def __init__(self) -> None:
        self.last_seq = 0
        self.terminal: Optional[Event] = None
        self.events: list[Event] = []

    def read(self, line: Union[bytes, str]) -> Event:
        event = parse_event(line)
        if self.terminal is not None:
            raise ProtocolError("an event after the terminal %r event" % self.terminal.type,
                                line=event.line, event=event)
        expected = self.last_seq + 1
        self.events.append(event)
        if event.terminal:
            self.terminal = event
        if event.seq != expected:
            self.last_seq = event.seq if isinstance(event.seq, int) else expected
            raise ProtocolError("seq %s where %d was due" % (event.seq, expected),
                                line=event.line, event=event)
        self.last_seq = expected
        return event

    def end(self) -> None:
        if self.terminal is None:
            raise ProtocolError("the worker's output ended without a terminal event "
                                "(validated, done or error) after %d events" % len(self.events))
