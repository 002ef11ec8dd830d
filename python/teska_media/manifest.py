"""Manifests: reading one from a dict or a file, the frame windows of its
clips, the total they add up to, and validation against the authoring schema.

The worker reads a manifest leniently in places where an author's slip goes
unnoticed (an unknown member such as "outptu" is skipped, so the render
becomes a validation; a profile "width" of "1920" silently gives 1280). The
schema in `manifest.schema.json` is stricter on purpose; `validate(...,
strict=True)` applies it.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from importlib import resources
from typing import Any, Mapping, Optional, Sequence, Union

__all__ = [
    "ClipWindow",
    "ManifestInvalid",
    "SchemaUnavailable",
    "clip_windows",
    "expected_total",
    "load_manifest",
    "schema",
    "validate",
    "with_attempt",
]

U64_MAX = 2**64 - 1
MANIFEST_FIELDS = ("protocol", "render_id", "attempt", "revision", "profile", "clips",
                   "expected_frames", "output", "preview", "subtitles")
CLIP_FIELDS = ("clip_id", "shot_id", "source", "source_frames", "duration_frames")

ManifestSource = Union[Mapping[str, Any], str, "os.PathLike[str]", bytes]


class ManifestInvalid(ValueError):
    """The manifest breaks the authoring schema; `problems` lists each fault
    as "path: what is wrong"."""

    def __init__(self, problems: Sequence[str]) -> None:
        super().__init__("manifest does not match the schema:\n  " + "\n  ".join(problems))
        self.problems = list(problems)


class SchemaUnavailable(RuntimeError):
    """Strict validation was asked for but the jsonschema module is missing."""


def _is_u64(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= U64_MAX


def _as_object(record: Any, fields: Sequence[str]) -> Optional[dict[str, Any]]:
    """The object form of a manifest or clip given in either form."""
    if isinstance(record, Mapping):
        return dict(record)
    if isinstance(record, list):
        return {name: value for name, value in zip(fields, record)}
    return None


@dataclass(frozen=True)
class ClipWindow:
    """A clip's frames in the output: `start_frame` is the first frame of its
    window in the source (at the output rate), `frame_count` how many it gives,
    and `output_start` where its first frame falls in the result."""

    index: int
    clip_id: str
    shot_id: Optional[str]
    source: Optional[str]
    start_frame: int
    frame_count: int
    output_start: int

    @property
    def output_end(self) -> int:
        """The first output frame after the clip."""
        return self.output_start + self.frame_count


def _window(clip: Mapping[str, Any]) -> tuple[int, int]:
    """(start, count) by the worker's rule: the source_frames pair when its end
    lies above its start, else duration_frames (else 0), the start coming from
    the pair either way; an end past the largest frame number stops there."""
    pair = clip.get("source_frames")
    duration = clip.get("duration_frames")
    start = 0
    if isinstance(pair, list) and len(pair) == 2 and all(_is_u64(v) for v in pair):
        start = pair[0]
        if pair[1] > pair[0]:
            return start, pair[1] - pair[0]
    count = duration if isinstance(duration, int) and _is_u64(duration) else 0
    return start, min(count, U64_MAX - start)


def clip_windows(manifest: Mapping[str, Any]) -> list[ClipWindow]:
    """The window of every clip, in timeline order, placeholders included (a
    placeholder's frames are counted like a source's) and empty clips as 0."""
    windows = []
    position = 0
    for index, entry in enumerate(manifest.get("clips") or []):
        clip = _as_object(entry, CLIP_FIELDS) or {}
        start, count = _window(clip)
        shot = clip.get("shot_id")
        source = clip.get("source")
        windows.append(ClipWindow(index=index, clip_id=str(clip.get("clip_id", "")),
                                  shot_id=shot if isinstance(shot, str) else None,
                                  source=source if isinstance(source, str) else None,
                                  start_frame=start, frame_count=count, output_start=position))
        position += count
    return windows


def expected_total(manifest: Mapping[str, Any]) -> tuple[Optional[int], str]:
    """The frame total of a render and where it came from: ("expected_frames")
    when the manifest gives one, else the sum of the clips' windows
    ("windows"); (None, "none") for a manifest that has no clip list."""
    expected = manifest.get("expected_frames")
    if _is_u64(expected):
        return expected, "expected_frames"
    clips = manifest.get("clips")
    if not isinstance(clips, list):
        return None, "none"
    return sum(w.frame_count for w in clip_windows(manifest)), "windows"


def _strict_int(text: str) -> Any:
    # "-0" is read by the worker as a floating-point number; keep it one.
    return float(text) if text.startswith("-0") and text.strip("-0") == "" else int(text)


def _no_duplicates(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    seen: dict[str, Any] = {}
    for name, value in pairs:
        if name in seen:
            raise ValueError("duplicate member %r" % name)
        seen[name] = value
    return seen


def _no_constants(name: str) -> Any:
    raise ValueError("%s is not JSON" % name)


def parse_text(data: bytes) -> Any:
    """The JSON document in `data`, read no more leniently than the worker
    reads it: UTF-8 only (no byte-order mark), no repeated member, no NaN."""
    text = data.decode("utf-8")
    return json.loads(text, object_pairs_hook=_no_duplicates, parse_int=_strict_int,
                      parse_constant=_no_constants)


def load_manifest(source: ManifestSource) -> tuple[bytes, Optional[dict[str, Any]]]:
    """The bytes to send to the worker and the manifest as a dict (object form;
    the positional form is turned into one). A file is sent byte for byte, so
    the worker places any error where the file has it; its dict is None when
    the text cannot be read as a manifest (the worker's answer will say why).
    A dict is sent as compact UTF-8 JSON."""
    if isinstance(source, Mapping):
        manifest = dict(source)
        return json.dumps(manifest, ensure_ascii=False).encode("utf-8"), manifest
    if isinstance(source, bytes):
        data = source
    else:
        with open(source, "rb") as f:
            data = f.read()
    try:
        document = parse_text(data)
    except (UnicodeDecodeError, ValueError, RecursionError):
        return data, None
    return data, _as_object(document, MANIFEST_FIELDS)


_WHITE_SPACE = " \t\n\r"


Span = tuple[Union[str, int], int, int]


def _members(text: str) -> tuple[list[Span], str, int]:
    """The top-level members of a JSON object or elements of an array: a list of
    (name or index, start, end) spans of their values, the kind, and the offset
    of the closing bracket. Raises ValueError for any other text."""
    decoder = json.JSONDecoder()

    def skip(i: int) -> int:
        while i < len(text) and text[i] in _WHITE_SPACE:
            i += 1
        return i

    i = skip(0)
    if i >= len(text) or text[i] not in "{[":
        raise ValueError("not an object or array")
    kind = text[i]
    close = "}" if kind == "{" else "]"
    spans: list[Span] = []
    i = skip(i + 1)
    while i < len(text) and text[i] != close:
        name: Union[str, int] = len(spans)
        if kind == "{":
            if text[i] != '"':
                raise ValueError("no member name")
            name, i = json.decoder.scanstring(text, i + 1)  # type: ignore[attr-defined]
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


def _attempt_in_text(data: bytes, attempt: int) -> bytes:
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


def with_attempt(manifest: Union[Mapping[str, Any], bytes], attempt: int) -> Any:
    """The manifest rendered as attempt `attempt`: a dict gets a copy with the
    member set; bytes get only that value written over (or inserted), every
    other byte kept, so the worker still places any error where the file has it."""
    if isinstance(manifest, Mapping):
        copy = dict(manifest)
        copy["attempt"] = attempt
        return copy
    return _attempt_in_text(manifest, attempt)


def schema() -> dict[str, Any]:
    """The authoring schema (JSON Schema 2020-12), also at docs/manifest.schema.json."""
    text = resources.files(__package__).joinpath("manifest.schema.json").read_text("utf-8")
    loaded: dict[str, Any] = json.loads(text)
    return loaded


def _validator() -> Any:
    try:
        import jsonschema  # type: ignore[import]
    except ImportError:
        raise SchemaUnavailable(
            "strict manifest validation needs the jsonschema module (Debian: apt-get install "
            "python3-jsonschema; in a virtual environment create it with "
            "--system-site-packages); without strict=True the worker's own checks apply"
        ) from None
    base = jsonschema.Draft202012Validator
    # The worker takes only integers written as such: 1.0 is not a frame count.
    checker = base.TYPE_CHECKER.redefine(
        "integer", lambda _checker, value: isinstance(value, int) and not isinstance(value, bool))
    validator_class = jsonschema.validators.extend(base, type_checker=checker)
    return validator_class(schema())


def validate(source: ManifestSource, strict: bool = True) -> Optional[dict[str, Any]]:
    """Checks a manifest against the authoring schema and returns it as a dict.
    Raises `ManifestInvalid` listing every fault (a text that is not JSON, or
    repeats a member, is one fault), `SchemaUnavailable` without jsonschema.
    With strict False nothing is checked here: the worker judges the manifest."""
    if isinstance(source, Mapping):
        document: Any = dict(source)
    else:
        data = source if isinstance(source, bytes) else open(source, "rb").read()
        try:
            document = parse_text(data)
        except (UnicodeDecodeError, ValueError, RecursionError) as e:
            if not strict:
                return None
            raise ManifestInvalid(["(document): %s" % e]) from None
    if not strict:
        return _as_object(document, MANIFEST_FIELDS)
    validator = _validator()
    problems = []
    for error in sorted(validator.iter_errors(document), key=lambda e: list(map(str, e.path))):
        where = "/".join(str(p) for p in error.absolute_path) or "(manifest)"
        message = error.message
        if error.context:
            # Which of the alternatives failed how, rather than just "not valid".
            message += " (%s)" % "; or ".join(sorted({sub.message for sub in error.context}))
        problems.append("%s: %s" % (where, message))
    if problems:
        raise ManifestInvalid(problems)
    return _as_object(document, MANIFEST_FIELDS)
