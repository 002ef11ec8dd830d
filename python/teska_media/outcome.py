"""What a finished run means for the host: one of five kinds, an English
explanation, and whether another attempt may succeed.

The worker's messages are Chinese and stay so; the kind is decided from the
error code, the exit status and, where one code covers several situations,
the fixed parts of the message (the worker writes them from one table, and
the package's tests render every case with the real worker so that the two
cannot drift apart).
"""

from __future__ import annotations

import enum
import re
import signal
from dataclasses import dataclass
from typing import Any, Mapping, Optional

from .events import Done, Error, Event, EventReader, ProtocolError, Validated
from .manifest import expected_total

__all__ = ["Kind", "Outcome", "classify", "classify_record"]


class Kind(str, enum.Enum):
    DONE = "done"
    CANCELLED = "cancelled"
    INPUT = "input to fix"
    SOURCE_OR_STORAGE = "source or storage problem"
    RETRY = "retry may help"


@dataclass(frozen=True)
class Outcome:
    """`status` is the worker's exit status as `subprocess` gives it (a
    negative number -N for an end by signal N), None when not known (a
    report made from a file of events). `message` is the worker's own."""

    kind: Kind
    explanation: str
    code: Optional[str] = None
    message: Optional[str] = None
    status: Optional[int] = None
    terminal: Optional[Event] = None

    @property
    def ok(self) -> bool:
        return self.kind is Kind.DONE

    @property
    def retry(self) -> bool:
        """True when running the same manifest again as a new attempt may succeed."""
        return self.kind is Kind.RETRY

    def summary(self) -> str:
        """'input to fix: BAD_MANIFEST: The manifest cannot be read ...'."""
        code = "%s: " % self.code if self.code else ""
        return "%s: %s%s" % (self.kind.value, code, self.explanation)


_CANCELLED = re.compile(r"^收到信号 (\d+)，渲染已中止，未发布$")
_ENCODER_EXIT = re.compile(r"^ffmpeg 退出码 Some\((-?\d+)\)$")
_ENCODER_KILLED = "ffmpeg 退出码 None"
_OUT_OF_MEMORY = "内存不足，渲染已中止，未发布"
_DESCRIPTOR_LIMIT = re.compile(r"，已达到(本进程可同时打开的文件数上限（RLIMIT_NOFILE \d+）|"
                               r"系统可同时打开的文件总数上限（fs\.file-max）)(，未发布)?$")
_OS_ERROR = re.compile(r"\(os error (\d+)\)$")
_SOUND_CHECK = re.compile(r"^镜头 (.*) 的声音检查失败：(.*)，未发布$")
# The steps of a render whose chunks run as separate tasks (--chunk).
_CHUNK_FAILED = re.compile(r"^第 (\d+) 段失败（([A-Z_]+)：(.*)），未发布$")
_CHUNK_NO_RECORD = re.compile(r"^第 (\d+) 段没有通过检查的记录，未发布$")
_CHUNK_RECORD_MISMATCH = re.compile(r"^第 (\d+) 段的文件与其检查记录不符，未发布$")
_NO_PARTS = re.compile(r"^分段目录 .* 不存在，没有可合并的分段，未发布$")
_NO_SUCH_CHUNK = re.compile(r"^分段 (\d+) 不存在：时间线共 (\d+) 段$")
_PARTS_NOT_PRIVATE = re.compile(r"^分段目录 .* 不是本用户建立的私有目录，未使用$")
_STEP_NEEDS_OUTPUT = "分段渲染需要清单给出 output"


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def _missing_source(event: Error) -> tuple[Kind, str]:
    if event.has_shot_id:
        return (Kind.SOURCE_OR_STORAGE,
                "The source file of clip %s does not exist or cannot be reached on this machine; "
                "check the mounts and the path, or render a preview with the clip as a "
                "placeholder." % event.clip_id)
    return (Kind.INPUT,
            "Clip %s has no source, and a formal render refuses placeholders; supply the source "
            "or render with \"preview\": true." % event.clip_id)


_PROBER_EXIT = re.compile(r"^ffprobe 退出码 Some\((-?\d+)\)$")
_PROBER_KILLED = re.compile(r"^ffprobe 退出码 None（信号 (\d+)）$")
_PROBER_NOT_RUN = "无法运行 ffprobe："
_PROBER_TOO_LONG = "ffprobe 输出超过 "


def _sound_check_failed(clip: str, cause: str) -> tuple[Kind, str]:
    exited = _PROBER_EXIT.match(cause)
    if exited:
        return (Kind.SOURCE_OR_STORAGE,
                "The prober could not read the source of clip %s (exit code %s): usually a file "
                "that is not media or has gone. Nothing was encoded or published."
                % (clip, exited.group(1)))
    if cause.startswith(_PROBER_TOO_LONG):
        return (Kind.SOURCE_OR_STORAGE,
                "The prober's report on the source of clip %s was too long to read (over 16 MiB) "
                "before it listed any sound; check the source and the prober. Nothing was "
                "published." % clip)
    killed = _PROBER_KILLED.match(cause)
    if killed:
        return (Kind.RETRY,
                "The prober checking the sound of clip %s was killed by %s; nothing was "
                "published. Run it again as a new attempt."
                % (clip, _signal_name(int(killed.group(1)))))
    reason = cause[len(_PROBER_NOT_RUN):] if cause.startswith(_PROBER_NOT_RUN) else ""
    if not reason.isascii():
        reason = ""
    return (Kind.RETRY,
            "The prober could not be started for clip %s (%s): a wrong prober path "
            "(TESKA_FFPROBE_BIN, FFPROBE_BIN, PATH) or a system limit such as the number of "
            "open files. Nothing was published; fix it before retrying."
            % (clip, reason or "no reason given"))


def _farm_step_failed(event: Error,
                      manifest: Optional[Mapping[str, Any]]) -> Optional[tuple[Kind, str]]:
    """A join or chunk step's own refusals, or None for any other message."""
    message = event.message
    failed = _CHUNK_FAILED.match(message)
    if failed:
        inner = Error(type="error", code=failed.group(2), message=failed.group(3))
        kind, text = _error(inner, manifest)
        return kind, "Chunk %s failed (%s): %s" % (failed.group(1), failed.group(2), text)
    unchecked = _CHUNK_NO_RECORD.match(message)
    if unchecked:
        return (Kind.RETRY,
                "Chunk %s has not been rendered and checked (its step did not run, or did not "
                "finish); run that chunk's step, then the join again. Nothing was published."
                % unchecked.group(1))
    changed = _CHUNK_RECORD_MISMATCH.match(message)
    if changed:
        return (Kind.SOURCE_OR_STORAGE,
                "The kept parts of chunk %s are no longer the files its check vouched for "
                "(someone changed the parts directory); run that chunk's step again, then the "
                "join. Nothing was published." % changed.group(1))
    if _NO_PARTS.match(message):
        return (Kind.RETRY,
                "No chunk of this render has been kept yet; run the chunk steps, then the join. "
                "Nothing was published.")
    missing = _NO_SUCH_CHUNK.match(message)
    if missing:
        return (Kind.INPUT,
                "There is no chunk %s: this manifest's timeline has %s chunks (numbered from 0, "
                "as the plan step says)." % (missing.group(1), missing.group(2)))
    if _PARTS_NOT_PRIVATE.match(message):
        return (Kind.SOURCE_OR_STORAGE,
                "The parts directory beside the output is not a private directory of this "
                "user (a link, someone else's, or open to others); it was left alone. Remove "
                "or fix it, then run the steps again.")
    if message == _STEP_NEEDS_OUTPUT:
        return Kind.INPUT, "A chunk step needs a manifest with an output."
    return None


def _render_failed(event: Error) -> tuple[Kind, str]:
    message = event.message
    sound_check = _SOUND_CHECK.match(message)
    if sound_check:
        return _sound_check_failed(sound_check.group(1), sound_check.group(2))
    cancelled = _CANCELLED.match(message)
    if cancelled:
        return (Kind.CANCELLED,
                "The render was cancelled by %s: the encoder was stopped, the temporary file "
                "removed, and nothing was published." % _signal_name(int(cancelled.group(1))))
    if message == _OUT_OF_MEMORY:
        return (Kind.RETRY,
                "The worker ran out of memory (a timeline too long for the memory it may use: "
                "ulimit -v, a cgroup); every file and tool of the attempt is gone. Retry with "
                "more memory for the task, or split the timeline.")
    if message == _ENCODER_KILLED:
        return (Kind.RETRY,
                "The encoder was killed by a signal (out of memory, or an operator); nothing was "
                "published. Run it again as a new attempt.")
    exited = _ENCODER_EXIT.match(message)
    if exited:
        return (Kind.SOURCE_OR_STORAGE,
                "The encoder failed with exit code %s: usually a source it cannot decode, a "
                "subtitle file it cannot read, or a profile it cannot make (a width of 0). "
                "Nothing was published; running it unchanged gives the same result "
                "(TESKA_ENCODER_LOG keeps the encoder's own messages)." % exited.group(1))
    return (Kind.RETRY,
            "The worker could not wait for the encoder (a system fault: %s); retry, and remove "
            "the temporary file it may have left beside the output." % message)


def _frame_mismatch(event: Error, manifest: Optional[Mapping[str, Any]]) -> tuple[Kind, str]:
    frames = event.frames
    if frames == 0:
        return (Kind.SOURCE_OR_STORAGE,
                "No video frame could be read from the result: a full disk at the output, a "
                "window wholly past the end of its source, or a frame rate that gives no "
                "picture. Nothing was published; an earlier output is unchanged.")
    expected = None
    windows = None
    if manifest is not None:
        expected = manifest.get("expected_frames")
        windows, _ = expected_total({k: v for k, v in manifest.items() if k != "expected_frames"})
    if expected is not None and windows is not None and windows == expected:
        return (Kind.SOURCE_OR_STORAGE,
                "The result has %s frames where the windows add up to the %s expected: a source "
                "is shorter than its window (or its picture ends early). Nothing was published."
                % (frames, expected))
    extra = ""
    if expected is not None and windows is not None:
        extra = " (the clips' windows add up to %d, expected_frames says %d)" % (windows, expected)
    return (Kind.INPUT,
            "The result has %s frames, not the number the manifest expects%s: fix the windows "
            "or expected_frames. Nothing was published." % (frames, extra))


def _publish_failed(event: Error) -> tuple[Kind, str]:
    message = event.message
    if message.endswith("是同一文件，未开始渲染"):
        return (Kind.INPUT,
                "The output path (or its temporary file) is the same file as an input of the "
                "render (a source or the subtitles); give the render an output of its own. "
                "Nothing was started or touched.")
    if message.endswith("已存在且不是普通文件或符号链接，未开始渲染"):
        return (Kind.INPUT,
                "A device, FIFO or socket is at the output path; choose another output. "
                "Nothing was started or touched.")
    if message.endswith("已被替换或另有链接，未发布"):
        return (Kind.SOURCE_OR_STORAGE,
                "Right before publication the temporary file had been moved, replaced or linked "
                "by someone else; find out who writes into the output directory. Nothing was "
                "published.")
    if message.startswith("无法在输出目录中创建本次渲染的私有目录") or message.startswith(
            "无法写入本次渲染的文件"):
        return (Kind.SOURCE_OR_STORAGE,
                "The attempt's private directory beside the output could not be made, or a file "
                "could not be written into it (a full disk, a directory that cannot be "
                "written); fix the destination. Nothing was published.")
    if message.startswith("无法创建临时文件") or message.startswith("临时路径"):
        return (Kind.SOURCE_OR_STORAGE,
                "The temporary file beside the output could not be created or cleared (the "
                "output directory cannot be made or written); fix the destination. No tool was "
                "started.")
    errno = _OS_ERROR.search(message)
    detail = " (system error %s)" % errno.group(1) if errno else ""
    return (Kind.SOURCE_OR_STORAGE,
            "The finished file could not be flushed to disk or renamed onto the output path%s, "
            "for example because the output path is a directory; fix the destination. The "
            "checked file is still at its temporary path beside the output." % detail)


def _error(event: Error, manifest: Optional[Mapping[str, Any]]) -> tuple[Kind, str]:
    code = event.code
    step = _farm_step_failed(event, manifest)
    if step is not None:
        return step
    if _DESCRIPTOR_LIMIT.search(event.message):
        return (Kind.RETRY,
                "The worker met the limit on open descriptors (its own RLIMIT_NOFILE or the "
                "system's fs.file-max) while making a file or starting a tool; the destination "
                "is fine. Raise the limit (ulimit -n) or run fewer tasks per node, then retry.")
    if code == "BAD_MANIFEST":
        return (Kind.INPUT,
                "The text is not a manifest (syntax, a type, a missing or repeated member); the "
                "message gives the fault's line and column. The same text gives the same answer.")
    if code == "PROTOCOL_MISMATCH":
        return (Kind.INPUT,
                "The manifest speaks another protocol than this worker (see teska-media "
                "--version); nothing was created.")
    if code == "MISSING_CLIPS":
        return Kind.INPUT, "The manifest has no clips; send a timeline."
    if code == "MISSING_SOURCE":
        return _missing_source(event)
    if code == "FFMPEG_SPAWN":
        return (Kind.RETRY,
                "The encoder could not be started on this machine (%s): its path "
                "(TESKA_FFMPEG_BIN, FFMPEG_BIN, PATH) is wrong or not executable. Other renders "
                "here fail too; retry on another machine or after fixing it." % event.message)
    if code == "RENDER_FAILED":
        return _render_failed(event)
    if code == "QC_FRAME_MISMATCH":
        return _frame_mismatch(event, manifest)
    if code == "PUBLISH_FAILED":
        return _publish_failed(event)
    if code == "RENDER_IN_PROGRESS":
        return (Kind.RETRY,
                "Another attempt of the same render is still running and holds the temporary "
                "file; wait for it (or cancel it) and do not count this as a failure. Nothing "
                "was started or touched.")
    return (Kind.RETRY,
            "The worker reported a code this package does not know (%s); treat the render as "
            "failed." % code)


def _no_terminal(status: Optional[int], cancelled: bool) -> tuple[Kind, str]:
    if cancelled:
        return (Kind.CANCELLED,
                "The render was cancelled before the worker reported an outcome (the signal came "
                "before the render began, or the worker did not end within the grace and its "
                "process group was killed, which may leave the temporary file beside the "
                "output). Nothing was published.")
    if status == 2:
        return (Kind.INPUT,
                "The worker could not read its standard input: unreadable, not UTF-8, or too "
                "large for the memory the worker may use (its line on standard error is the "
                "message); send the manifest as UTF-8 text, within the task's memory.")
    if status is not None and status < 0:
        return (Kind.RETRY,
                "The worker was killed by %s before it could report an outcome (out of memory, "
                "or an operator); the temporary file may remain. Run it again as a new attempt."
                % _signal_name(-status))
    return (Kind.RETRY,
            "The worker ended without a terminal event (exit status %s); treat the render as "
            "failed and run it again as a new attempt." % status)


def classify(terminal: Optional[Event], status: Optional[int] = None, *,
             manifest: Optional[Mapping[str, Any]] = None, cancelled: bool = False,
             stderr: str = "") -> Outcome:
    """The outcome of a run from its terminal event (None when there was none)
    and the worker's exit status. `manifest` lets a frame-count mismatch tell a
    wrong total from a short source; `cancelled` says the host asked for the
    end; `stderr` is the worker's standard error (the message of a run
    without events)."""
    if isinstance(terminal, (Done, Validated)) and status in (0, None):
        extra = terminal.extra
        if isinstance(terminal, Validated) and "chunks" in extra:
            text = ("Planned: %s chunks of up to %s clips, %s CPUs each; nothing was rendered."
                    % (extra["chunks"], extra.get("chunk_clips"), extra.get("cpus_per_chunk")))
        elif isinstance(terminal, Validated):
            text = ("The manifest passed every check (%d clips); nothing was rendered."
                    % terminal.clips)
        elif "chunk" in extra:
            text = ("Chunk %s is %s and kept for the join (%s frames)."
                    % (extra["chunk"], "reused" if extra.get("reused") else "rendered and checked",
                       terminal.frames))
        elif "parts_removed" in extra:
            text = "The render's kept parts were removed (%s files)." % extra["parts_removed"]
        elif terminal.frames is None:
            text = ("Published at %s; its frames could not be counted, so the frame check was "
                    "not made." % terminal.output)
        else:
            text = "Published at %s with %d frames." % (terminal.output, terminal.frames)
        return Outcome(Kind.DONE, text, status=status, terminal=terminal)
    if isinstance(terminal, Error):
        kind, text = _error(terminal, manifest)
        # An error ends the run with 2 or 3 (a chunk step refuses a manifest without an
        # output with BAD_MANIFEST and 3); never with 0.
        if status is not None and status not in (2, 3) and status >= 0:
            kind = Kind.RETRY
            text += " (The exit status %d does not match this event.)" % status
        return Outcome(kind, text, code=terminal.code, message=terminal.message, status=status,
                       terminal=terminal)
    if terminal is not None:
        return Outcome(Kind.RETRY,
                       "The terminal event (%s) and the exit status %s disagree; treat the "
                       "render as failed." % (terminal.type, status),
                       status=status, terminal=terminal)
    kind, text = _no_terminal(status, cancelled)
    return Outcome(kind, text, message=stderr.strip() or None, status=status)


def classify_record(path: str, status: Optional[int] = None, *,
                    manifest: Optional[Mapping[str, Any]] = None) -> Outcome:
    """The outcome of a run from its record of event lines (as `Render.start`
    or host.py --events keeps it), for a task that ran elsewhere or earlier.
    Lines that break the protocol are passed over; the terminal event decides."""
    reader = EventReader()
    with open(path, "rb") as f:
        for raw in f:
            try:
                reader.read(raw)
            except ProtocolError:
                pass
    return classify(reader.terminal, status, manifest=manifest)
