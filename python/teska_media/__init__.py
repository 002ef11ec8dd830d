"""The host author's kit for teska-media.

- `Render.start(manifest)` runs one attempt: the worker in a process group of
  its own, the manifest written, the events read as they come (`events()`),
  progress (`render.progress`), `cancel()`, and `wait()` for the `Outcome`.
- `parse_event` / `EventReader`: the events as typed objects, the envelope
  rules enforced (`ProtocolError`).
- `Tracker`: frames, total (from the clips' windows when the manifest has no
  "expected_frames"), phase, elapsed time, frames per second, time left.
- `classify`: done, cancelled, input to fix, source or storage problem, or
  retry may help, with an English explanation; `classify_record` for a file
  of events kept earlier.
- `validate(manifest, strict=True)`: the authoring schema, stricter than the
  worker (a misspelt member, a profile value of the wrong type).
- `teska-report EVENTS OUTPUT --manifest M -o report.html`: a quality-check page.

Python standard library only (strict validation uses jsonschema when present).
"""

from .events import (Accepted, Done, Error, Event, EventReader, Progress, ProtocolError,
                     UnknownEvent, Validated, parse_event)
from .manifest import (ClipWindow, ManifestInvalid, SchemaUnavailable, clip_windows,
                       expected_total, load_manifest, schema, validate, with_attempt)
from .outcome import Kind, Outcome, classify, classify_record
from .progress import CHECKING, ENCODING, FINISHED, VALIDATING, Tracker
from .render import CANCEL_GRACE_SECONDS, Render, find_worker

__version__ = "0.1.0"

__all__ = [
    "Accepted", "CANCEL_GRACE_SECONDS", "CHECKING", "ClipWindow", "Done", "ENCODING", "Error",
    "Event", "EventReader", "FINISHED", "Kind", "ManifestInvalid", "Outcome", "Progress",
    "ProtocolError", "Render", "SchemaUnavailable", "Tracker", "UnknownEvent", "VALIDATING",
    "Validated", "classify", "classify_record", "clip_windows", "expected_total", "find_worker",
    "load_manifest",
    "parse_event", "schema", "validate", "with_attempt",
]
