"""The twenty-line farm host of the host notes, taken from the page and run:
a render that works, one whose source is missing, and one with a typo."""

from __future__ import annotations

import json
import re
import subprocess
import sys

from support import CHECKOUT, ScratchTest, clean_env, make_clip, require

try:
    import jsonschema  # noqa: F401  (the example validates strictly)
except ImportError:
    jsonschema = None


def farm_host() -> str:
    page = (CHECKOUT / "docs" / "host-notes.md").read_text("utf-8")
    found = re.search(r"A farm host in twenty lines.*?```python\n(.*?)```", page, re.S)
    assert found, "no farm host in docs/host-notes.md"
    return found.group(1)


class FarmHostExample(ScratchTest):
    def test_the_example_runs(self) -> None:
        require(jsonschema is not None, "python3-jsonschema is not installed")
        code = farm_host()
        self.assertLessEqual(len(code.strip().splitlines()), 22)
        host = self.dir / "farm_host.py"
        host.write_text(code)
        source = str(make_clip(self.dir / "a.mp4", "gray", 1))
        base = {"protocol": 1, "render_id": "f1", "profile": {"width": 160, "height": 90},
                "clips": [{"clip_id": "c1", "source": source, "source_frames": [0, 12]}],
                "output": str(self.dir / "f1.mp4")}
        cases = [
            ("done", base, 0, "done: Published at %s with 12 frames." % base["output"]),
            ("missing source", dict(base, clips=[{"clip_id": "c9", "source": "gone.mov",
                                                          "source_frames": [0, 5]}]), 1,
             "source or storage problem: MISSING_SOURCE: The source file of clip c9"),
            ("a typo", dict(base, outptu="x.mp4"), 1,
             "input to fix: manifest does not match the schema:\n  (manifest): Additional "
             "properties are not allowed ('outptu' was unexpected)"),
        ]
        for number, (name, manifest, status, last) in enumerate(cases):
            with self.subTest(name):
                path = self.dir / ("m%d.json" % number)
                path.write_text(json.dumps(manifest))
                events = self.dir / ("events%d.jsonl" % number)
                result = subprocess.run([sys.executable, str(host), str(path), "4", str(events)],
                                        capture_output=True, text=True, cwd=self.dir,
                                        env=clean_env(TESKA_MEDIA=self.worker), timeout=120)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                output = (result.stdout + result.stderr).strip().splitlines()
                self.assertTrue(output and "\n".join(output).endswith(last) or
                                output[-1].startswith(last), output)
                if name == "done":
                    lines = events.read_bytes().splitlines()
                    self.assertIn(b'"attempt":4', lines[0])
                    self.assertTrue(any(l.startswith("encoding ") or l.startswith("checking")
                                        for l in output), output)
                    times = (self.dir / ("events%d.jsonl.times" % number)).read_text().split()
                    self.assertEqual(len(times), len(lines))
