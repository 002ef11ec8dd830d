"""The report page: a small timeline of differently coloured clips rendered
with the real worker, its page built, measured, and loaded in headless
Chromium, whose screenshot must show each clip's thumbnail in its colour and
in timeline order; and the page of a failed render."""

from __future__ import annotations

import os
import re
import shutil
import struct
import subprocess
import unittest
import zlib
from pathlib import Path

import teska_media
from teska_media import report

from support import ScratchTest, clean_env, make_clip, require

CHROMIUM = shutil.which("chromium")


def read_png(path: Path) -> tuple[int, int, list[bytes]]:
    """Width, height and rows of RGB(A) pixels of an 8-bit PNG without interlace."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(width * step)
    stride = width * step
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 255
        rows.append(bytes(line) if step == 3 else bytes(
            b for j in range(width) for b in line[j * 4:j * 4 + 3]))
        previous = line
    return width, height, rows


def colour_spots(rows: list[bytes], tests: dict) -> dict:
    """For each named colour test: (pixel count, mean x)."""
    found = {name: [0, 0] for name in tests}
    for row in rows:
        for x in range(0, len(row) // 3):
            r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
            for name, test in tests.items():
                if test(r, g, b):
                    found[name][0] += 1
                    found[name][1] += x
    return {n: (c, s / c if c else None) for n, (c, s) in found.items()}


COLOURS = {
    "red": lambda r, g, b: r > 180 and g < 70 and b < 70,
    "green": lambda r, g, b: g > 150 and r < 70 and b < 70,
    "blue": lambda r, g, b: b > 180 and r < 70 and g < 70,
}
THUMB_PIXELS = report.THUMB_WIDTH * report.THUMB_WIDTH * 9 // 16


class ReportPage(ScratchTest):
    def render(self, clips: list, **members) -> tuple[Path, Path, Path]:
        manifest = {"protocol": 1, "render_id": "qc1", "preview": True, "clips": clips,
                    "profile": {"width": 320, "height": 180, "fps": [24, 1]},
                    "output": str(self.dir / "out.mp4")}
        manifest.update(members)
        path = self.dir / "manifest.json"
        path.write_text(teska_media.manifest.json.dumps(manifest))
        events = self.dir / "events.jsonl"
        self.run_worker(path, record=events, record_times=str(events) + ".times")
        return path, events, Path(manifest["output"])

    def test_page_shows_every_clip_and_loads_in_chromium(self) -> None:
        require(CHROMIUM is not None, "chromium is not installed")
        sources = {c: str(make_clip(self.dir / (c + ".mp4"), c if c != "green" else "lime", 1,
                                    size="320x180"))
                   for c in ("red", "green", "blue")}
        clips = [{"clip_id": "r", "shot_id": "sh010", "source": sources["red"],
                  "source_frames": [0, 12]},
                 {"clip_id": "g", "shot_id": "sh020", "source": sources["green"],
                  "source_frames": [0, 12]},
                 {"clip_id": "gap", "shot_id": "sh030", "duration_frames": 24},
                 {"clip_id": "b", "shot_id": "sh040", "source": sources["blue"],
                  "source_frames": [0, 12]}]
        manifest, events, output = self.render(clips, expected_frames=60)
        page = self.dir / "report.html"
        self.assertEqual(report.main([str(events), str(output), "-m", str(manifest),
                                      "-o", str(page)]), 0)
        text = page.read_text("utf-8")
        self.assertEqual(re.findall(r'(?:src|href)="(?!data:)', text), [],
                         "the page refers to something outside itself")
        self.assertEqual(len(re.findall(r'src="data:image/png;base64,', text)), 4)
        for label in ("frames 0–11", "frames 12–23", "frames 24–47", "frames 48–59", "sh040",
                      "match", "whole run (first to last event)"):
            self.assertIn(label, text)

        # What the page says was measured: the placeholder is black and silent.
        _, parsed = teska_media.load_manifest(manifest)
        analysis = report.analyse(str(output), parsed)
        self.assertEqual([(round(s.start, 2), round(s.end, 2), s.clips) for s in analysis.black],
                         [(1.0, 2.0, ["gap"])])
        self.assertEqual([(round(s.start, 2), round(s.end, 2), s.clips) for s in analysis.frozen],
                         [(1.0, 2.0, ["gap"])])
        self.assertEqual([(round(s.start, 2), round(s.end, 2), s.clips) for s in analysis.silent],
                         [(1.0, 2.0, ["gap"])])
        # The sources' mono tone reaches both channels at its own level, so the
        # page reports the peak the source itself measures (its AAC coding puts
        # it near -16 dBFS); a sine's loudness lies below its peak.
        source = report.Analysis()
        report.measure(report.encoder_path(), sources["red"], source)
        self.assertIsNotNone(source.true_peak_dbfs, source.problems)
        assert source.true_peak_dbfs is not None and analysis.true_peak_dbfs is not None
        self.assertLess(abs(analysis.true_peak_dbfs - source.true_peak_dbfs), 1.0,
                        (analysis.true_peak_dbfs, source.true_peak_dbfs))
        self.assertTrue(-25 < analysis.integrated_lufs < analysis.true_peak_dbfs,
                        analysis.integrated_lufs)

        shot = self.dir / "shot.png"
        result = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             "--user-data-dir=" + str(self.dir / "profile"), "--window-size=1000,700",
             "--enable-logging=stderr", "--log-level=0", "--v=0",
             "--screenshot=" + str(shot), page.as_uri()],
            capture_output=True, text=True, timeout=120, env=clean_env(HOME=str(self.dir)))
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        console = [line for line in result.stderr.splitlines() if ":CONSOLE" in line]
        self.assertEqual(console, [], "the page logged errors")
        if os.environ.get("TESKA_REPORT_SHOT"):
            shutil.copy(shot, os.environ["TESKA_REPORT_SHOT"])
        _, _, rows = read_png(shot)
        spots = colour_spots(rows, COLOURS)
        for name, (count, _) in spots.items():
            self.assertGreater(count, THUMB_PIXELS // 2,
                               "%s thumbnail not seen: %s" % (name, spots))
        self.assertLess(spots["red"][1], spots["green"][1])
        self.assertLess(spots["green"][1], spots["blue"][1])

    def test_failed_render_page_says_what_and_why(self) -> None:
        clips = [{"clip_id": "c7", "shot_id": "sh070", "source": str(self.dir / "gone.mov")}]
        manifest, events, output = self.render(clips)
        page = self.dir / "report.html"
        self.assertEqual(report.main([str(events), str(output), "-m", str(manifest),
                                      "-o", str(page)]), 0)
        text = page.read_text("utf-8")
        for expected in ("source or storage problem", "MISSING_SOURCE", "镜头 c7 源文件不存在",
                         "The source file of clip c7 does not exist", "<td>clip</td><td>c7</td>"):
            self.assertIn(expected, text)
        self.assertNotIn("<img", text)


if __name__ == "__main__":
    unittest.main()
