"""teska-report: one self-contained HTML page about a finished render.

    teska-report EVENTS OUTPUT --manifest MANIFEST -o report.html [--times FILE]

EVENTS is the record of the worker's lines (host.py --events, or
`Render.start(record=...)`), OUTPUT the rendered file, MANIFEST the manifest
that was rendered (the clips and their windows are only there). The page holds
a strip with each clip's first output frame, the frame check, the loudness
(EBU R128 integrated and true peak), the black, frozen and silent stretches,
and the render's timing; images are inlined, nothing is fetched. For a failed
render it says what failed and why. The times of the events come from the
record's ".times" file when there is one (`Render.start(record_times=...)`).
"""

from __future__ import annotations

import argparse
import base64
import html
import math
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Any, Mapping, Optional, Sequence

from .events import Done, Error, Event, EventReader, Progress, ProtocolError
from .manifest import ClipWindow, clip_windows, expected_total, load_manifest
from .outcome import Kind, Outcome, classify

__all__ = ["Analysis", "analyse", "build_page", "main"]

THUMB_WIDTH = 192
# Stretches shorter than these are not reported: a cut to black for a frame or
# two is editing, not a fault.
BLACK_SECONDS = 0.5
FREEZE_SECONDS = 1.0
SILENCE_SECONDS = 1.0


def encoder_path() -> str:
    for name in ("TESKA_FFMPEG_BIN", "FFMPEG_BIN"):
        if name in os.environ:
            return os.environ[name]
    return "ffmpeg"


def _u64(value: Any, default: int) -> int:
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2**64:
        return value
    return default


def frame_rate(manifest: Mapping[str, Any]) -> float:
    """The output frame rate, read as the worker reads the profile."""
    profile = manifest.get("profile")
    fps = profile.get("fps") if isinstance(profile, dict) else None
    parts = fps if isinstance(fps, list) else []
    num = _u64(parts[0], 24) if len(parts) > 0 else 24
    den = _u64(parts[1], 1) if len(parts) > 1 else 1
    return num / den if den else math.inf


@dataclass
class Stretch:
    start: float
    end: Optional[float]
    clips: list[str] = field(default_factory=list)


@dataclass
class Analysis:
    """What ffmpeg measured in the output."""

    thumbnails: dict[int, bytes] = field(default_factory=dict)
    integrated_lufs: Optional[float] = None
    true_peak_dbfs: Optional[float] = None
    black: list[Stretch] = field(default_factory=list)
    frozen: list[Stretch] = field(default_factory=list)
    silent: list[Stretch] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)


def thumbnail(ffmpeg: str, output: str, frame: int, rate: float) -> bytes:
    """The output's frame number `frame` as a PNG THUMB_WIDTH pixels wide.
    The seek lands half a frame early, so the first frame at or after it is
    the one asked for, whatever the rounding of its time."""
    at = max(0.0, (frame - 0.5) / rate)
    result = subprocess.run(
        [ffmpeg, "-nostdin", "-v", "error", "-ss", "%.6f" % at, "-i", output, "-frames:v", "1",
         "-vf", "scale=%d:-2" % THUMB_WIDTH, "-c:v", "png", "-f", "image2pipe", "pipe:1"],
        capture_output=True, check=False)
    if result.returncode != 0 or not result.stdout.startswith(b"\x89PNG"):
        raise RuntimeError("no picture at frame %d: %s" % (frame, result.stderr.decode(
            "utf-8", "replace").strip()[-300:]))
    return result.stdout


_NUMBER = r"(-?(?:\d+(?:\.\d*)?|inf))"


def _float(text: str) -> float:
    return float(text.replace("inf", "Infinity"))


def parse_measurements(log: str, analysis: Analysis, duration: Optional[float]) -> None:
    """Fills the loudness and the stretches from ffmpeg's log of the
    ebur128, blackdetect, freezedetect and silencedetect filters."""
    for m in re.finditer(r"black_start:%s black_end:%s" % (_NUMBER, _NUMBER), log):
        analysis.black.append(Stretch(_float(m.group(1)), _float(m.group(2))))
    for kind, target in (("freeze", analysis.frozen), ("silence", analysis.silent)):
        pattern = (r"lavfi\.freezedetect\.freeze_(start|end): %s" if kind == "freeze"
                   else r"silence_(start|end): %s") % _NUMBER
        for m in re.finditer(pattern, log):
            value = _float(m.group(2))
            if m.group(1) == "start":
                target.append(Stretch(value, None))
            elif target and target[-1].end is None:
                target[-1].end = value
        for stretch in target:
            if stretch.end is None:
                stretch.end = duration
    summary = log.rfind("Summary:")
    if summary >= 0:
        tail = log[summary:]
        integrated = re.search(r"Integrated loudness:\s*I:\s*%s LUFS" % _NUMBER, tail)
        peak = re.search(r"True peak:\s*Peak:\s*%s dBFS" % _NUMBER, tail)
        analysis.integrated_lufs = _float(integrated.group(1)) if integrated else None
        analysis.true_peak_dbfs = _float(peak.group(1)) if peak else None


def _duration(log: str) -> Optional[float]:
    m = re.search(r"Duration: (\d+):(\d\d):(\d\d(?:\.\d+)?)", log)
    if not m:
        return None
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))


def measure(ffmpeg: str, output: str, analysis: Analysis) -> None:
    """One decode of the whole output through the four measuring filters."""
    video = "blackdetect=d=%g:pix_th=0.10,freezedetect=n=-60dB:d=%g" % (BLACK_SECONDS,
                                                                       FREEZE_SECONDS)
    audio = "ebur128=peak=true:framelog=verbose,silencedetect=n=-60dB:d=%g" % SILENCE_SECONDS
    result = subprocess.run(
        [ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-v", "info", "-i", output, "-map",
         "0:v:0", "-map", "0:a:0?", "-vf", video, "-af", audio, "-f", "null", "-"],
        capture_output=True, check=False)
    log = result.stderr.decode("utf-8", "replace")
    if result.returncode != 0:
        analysis.problems.append("the measuring run failed: " + log.strip()[-300:])
        return
    parse_measurements(log, analysis, _duration(log))


def _clips_at(windows: Sequence[ClipWindow], stretch: Stretch, rate: float) -> list[str]:
    # To the nearest frame: the detectors' edges lie a few milliseconds off a
    # frame's start (sound is measured in blocks of samples).
    first = round(stretch.start * rate)
    end = round((stretch.end if stretch.end is not None else stretch.start) * rate)
    return [w.clip_id for w in windows
            if w.frame_count and w.output_start < max(end, first + 1) and w.output_end > first]


def analyse(output: str, manifest: Mapping[str, Any]) -> Analysis:
    """Thumbnails and measurements of a published output."""
    ffmpeg = encoder_path()
    rate = frame_rate(manifest)
    windows = clip_windows(manifest)
    analysis = Analysis()
    for window in windows:
        if window.frame_count == 0:
            continue
        try:
            analysis.thumbnails[window.index] = thumbnail(ffmpeg, output, window.output_start,
                                                          rate)
        except (OSError, RuntimeError) as e:
            analysis.problems.append("clip %s: %s" % (window.clip_id, e))
    try:
        measure(ffmpeg, output, analysis)
    except OSError as e:
        analysis.problems.append("ffmpeg could not be started: %s" % e)
    for stretch in analysis.black + analysis.frozen + analysis.silent:
        stretch.clips = _clips_at(windows, stretch, rate)
    return analysis


@dataclass
class Run:
    """The record of one run: its events, their arrival times when known,
    and whatever broke the protocol."""

    events: list[Event]
    terminal: Optional[Event]
    times: Optional[list[float]]
    problems: list[str]


def read_run(events_path: str, times_path: Optional[str]) -> Run:
    reader = EventReader()
    problems = []
    with open(events_path, "rb") as f:
        for raw in f:
            try:
                reader.read(raw)
            except ProtocolError as e:
                problems.append(str(e))
    try:
        reader.end()
    except ProtocolError as e:
        problems.append(str(e))
    times = None
    if times_path and os.path.exists(times_path):
        with open(times_path, encoding="utf-8") as f:
            times = [float(line) for line in f if line.strip()]
        if len(times) != len(reader.events):
            problems.append("%s has %d times for %d events; the timing is left out"
                            % (times_path, len(times), len(reader.events)))
            times = None
    return Run(reader.events, reader.terminal, times, problems)


def _clock(seconds: Optional[float]) -> str:
    if seconds is None:
        return "–"
    return "%.2f s" % seconds


def timing_rows(run: Run) -> list[tuple[str, str]]:
    """The render's own timing: how long each phase took, from the events."""
    reports = [(i, e) for i, e in enumerate(run.events)
               if isinstance(e, Progress) and e.stage == "render"]
    render = [i for i, _ in reports]
    rows = [("events", str(len(run.events))), ("encoder reports", str(len(render)))]
    if render:
        rows.append(("frames reported last", str(reports[-1][1].frames_done)))
    if run.times is None:
        rows.append(("times", "not recorded (no .times file beside the events)"))
        return rows
    t = run.times
    validated = next((i for i, e in enumerate(run.events)
                      if isinstance(e, Progress) and e.stage == "validate"), None)
    last = len(t) - 1
    rows.append(("validation", _clock(t[validated] - t[0]) if validated is not None else "–"))
    if render and validated is not None:
        rows.append(("sound probes and encoder start", _clock(t[render[0]] - t[validated])))
        span = t[render[-1]] - t[render[0]]
        rows.append(("encoding (first to last report)", _clock(span)))
        frames = reports[-1][1].frames_done - reports[0][1].frames_done
        if span > 0:
            rows.append(("encoding rate", "%.1f frames/s" % (frames / span)))
        rows.append(("frame check and publication", _clock(t[last] - t[render[-1]])))
    rows.append(("whole run (first to last event)", _clock(t[last] - t[0])))
    return rows


_STYLE = """
body{font:14px/1.4 sans-serif;margin:24px;background:#f4f4f4;color:#222}
h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:24px 0 8px}
.verdict{padding:10px 14px;border-radius:4px;margin:12px 0;font-weight:bold}
.ok{background:#d8f0d8}.bad{background:#f6d6d6}.warn{background:#f8ecc8}
.strip{display:flex;flex-wrap:wrap;gap:10px}
.clip{background:#fff;border:1px solid #ccc;padding:6px;width:%dpx}
.clip img{display:block;width:%dpx}
.clip .none{height:108px;background:#ddd;text-align:center;line-height:108px}
.clip div{font-size:12px}table{border-collapse:collapse;background:#fff}
td,th{border:1px solid #ccc;padding:3px 8px;text-align:left}
""" % (THUMB_WIDTH, THUMB_WIDTH)


def _e(value: Any) -> str:
    return html.escape("" if value is None else str(value))


def _cell(value: Any) -> str:
    text = _e(value)
    # The worker's messages are Chinese: say so, so that the browser picks a font for them.
    if any("\u3000" <= ch <= "\u9fff" or "\uff00" <= ch <= "\uffef" for ch in text):
        return '<td lang="zh">%s</td>' % text
    return "<td>%s</td>" % text


def _table(rows: Sequence[Sequence[Any]], head: Optional[Sequence[str]] = None) -> str:
    parts = ["<table>"]
    if head:
        parts.append("<tr>" + "".join("<th>%s</th>" % _e(h) for h in head) + "</tr>")
    for row in rows:
        parts.append("<tr>" + "".join(_cell(c) for c in row) + "</tr>")
    parts.append("</table>")
    return "".join(parts)


def _strip(windows: Sequence[ClipWindow], analysis: Analysis) -> str:
    tiles = []
    for w in windows:
        picture = analysis.thumbnails.get(w.index)
        if picture is not None:
            image = ('<img alt="clip %s" src="data:image/png;base64,%s">'
                     % (_e(w.clip_id), base64.b64encode(picture).decode("ascii")))
        else:
            image = '<p class="none">no frames</p>'
        frames = ("frames %d–%d" % (w.output_start, w.output_end - 1) if w.frame_count
                  else "no frames")
        kind = "" if w.source else " (placeholder)"
        tiles.append('<div class="clip" data-clip="%s">%s<div><b>%s</b> %s</div>'
                     '<div>%s%s</div></div>'
                     % (_e(w.clip_id), image, _e(w.clip_id), _e(w.shot_id or ""), frames, kind))
    return '<div class="strip">%s</div>' % "".join(tiles)


def _stretches(title: str, stretches: Sequence[Stretch]) -> str:
    if not stretches:
        return "<p>%s: none.</p>" % _e(title)
    rows = [("%.3f s" % s.start, "%.3f s" % s.end if s.end is not None else "end",
             "%.3f s" % (s.end - s.start) if s.end is not None else "", ", ".join(s.clips))
            for s in stretches]
    return "<p>%s:</p>%s" % (_e(title), _table(rows, ("from", "to", "length", "clips")))


def _db(value: Optional[float], unit: str) -> str:
    if value is None:
        return "not measured"
    return "%s %s" % ("-inf" if value == -math.inf else "%.1f" % value, unit)


def build_page(run: Run, outcome: Outcome, manifest: Optional[Mapping[str, Any]],
               analysis: Optional[Analysis]) -> str:
    """The page as text. `analysis` is None for a render that published nothing."""
    accepted = run.events[0] if run.events else None
    render_id = accepted.render_id if accepted else None
    attempt = accepted.attempt if accepted else None
    css = {Kind.DONE: "ok", Kind.CANCELLED: "warn"}.get(outcome.kind, "bad")
    body = ["<h1>Render %s, attempt %s</h1>" % (_e(render_id), _e(attempt)),
            '<div class="verdict %s">%s</div>' % (css, _e(outcome.kind.value))]
    if isinstance(outcome.terminal, Error) or outcome.terminal is None:
        body.append("<h2>What failed</h2>")
        details = [("code", outcome.code or "(no terminal event)"),
                   ("worker's message", outcome.message or ""), ("why", outcome.explanation)]
        if isinstance(outcome.terminal, Error) and outcome.terminal.clip_id is not None:
            details.append(("clip", outcome.terminal.clip_id))
        body.append(_table(details))
    else:
        body.append("<p>%s</p>" % _e(outcome.explanation))
    windows = clip_windows(manifest) if manifest else []
    if analysis is not None:
        body.append("<h2>Clips</h2>" + _strip(windows, analysis))
        done = outcome.terminal
        total, source = expected_total(manifest) if manifest else (None, "none")
        counted = done.frames if isinstance(done, Done) else None
        body.append("<h2>Frame check</h2>" + _table([
            ("expected", "%s (%s)" % (total, "expected_frames" if source == "expected_frames"
                                      else "sum of the clips' windows")),
            ("counted in the output", "not counted" if counted is None else counted),
            ("result", "not checked" if counted is None or total is None
             else "match" if counted == total else "MISMATCH")]))
        body.append("<h2>Loudness (EBU R128)</h2>" + _table([
            ("integrated", _db(analysis.integrated_lufs, "LUFS")),
            ("true peak", _db(analysis.true_peak_dbfs, "dBTP"))]))
        body.append("<h2>Black, frozen and silent stretches</h2>"
                    + _stretches("Black picture (at least %g s)" % BLACK_SECONDS, analysis.black)
                    + _stretches("Frozen picture (at least %g s)" % FREEZE_SECONDS, analysis.frozen)
                    + _stretches("Silence (at least %g s)" % SILENCE_SECONDS, analysis.silent))
        if analysis.problems:
            body.append("<h2>Not measured</h2><ul>%s</ul>"
                        % "".join("<li>%s</li>" % _e(p) for p in analysis.problems))
    body.append("<h2>Timing</h2>" + _table(timing_rows(run)))
    if run.problems:
        body.append("<h2>Protocol problems</h2><ul>%s</ul>"
                    % "".join("<li>%s</li>" % _e(p) for p in run.problems))
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>teska-media report: %s</title><style>%s</style></head><body>%s</body></html>\n"
            % (_e(render_id), _STYLE, "\n".join(body)))


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="teska-report",
                                     description="A self-contained HTML page about a render.")
    parser.add_argument("events", help="the record of the worker's event lines")
    parser.add_argument("output", help="the rendered MP4 file")
    parser.add_argument("-o", "--html", required=True, metavar="REPORT", help="the page to write")
    parser.add_argument("-m", "--manifest", required=True,
                        help="the manifest that was rendered (the clips and their windows)")
    parser.add_argument("--times", help="arrival times of the events (default: EVENTS.times)")
    args = parser.parse_args(argv)
    try:
        _, manifest = load_manifest(args.manifest)
        run = read_run(args.events, args.times or args.events + ".times")
    except OSError as e:
        print("teska-report: %s: %s" % (e.filename, e.strerror), file=sys.stderr)
        return 2
    outcome = classify(run.terminal, None, manifest=manifest)
    analysis = None
    if isinstance(run.terminal, Done) and manifest is not None:
        if os.path.isfile(args.output):
            analysis = analyse(args.output, manifest)
        else:
            run.problems.append("the output %s is not there" % args.output)
    page = build_page(run, outcome, manifest, analysis)
    with open(args.html, "w", encoding="utf-8") as f:
        f.write(page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
