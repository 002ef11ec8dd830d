"""The authoring schema against the worker: every manifest the schema accepts,
the worker admits; the schema flags the slips the worker lets through (a
misspelt member, a value of the wrong type) and more."""

from __future__ import annotations

import json
import sys
import unittest
from unittest import mock

import teska_media
from teska_media import ManifestInvalid

from support import CHECKOUT, ScratchTest, require

try:
    import jsonschema
except ImportError:
    jsonschema = None


class SchemaTable(ScratchTest):
    def setUp(self) -> None:
        super().setUp()
        require(jsonschema is not None, "python3-jsonschema is not installed")
        for name in ("a.mov", "b.mov", "字幕.srt"):
            (self.dir / name).write_bytes(b"")

    def manifest(self, **members) -> dict:
        m = {"protocol": 1, "render_id": "r1",
             "clips": [{"clip_id": "c1", "source": str(self.dir / "a.mov"),
                        "source_frames": [0, 24]}]}
        m.update(members)
        return m

    def test_accepted_manifests_are_admitted(self) -> None:
        a, b = str(self.dir / "a.mov"), str(self.dir / "b.mov")
        accepted = [
            ("the least", self.manifest()),
            ("every member", self.manifest(
                attempt=2, revision=7, preview=True, expected_frames=125,
                profile={"width": 1920, "height": 1080, "fps": [25, 1]},
                subtitles=str(self.dir / "字幕.srt"), output=str(self.dir / "o.mp4"),
                clips=[{"clip_id": "c1", "shot_id": "sh010", "source": a,
                        "source_frames": [10, 60]},
                       {"clip_id": "c2", "shot_id": "sh020", "duration_frames": 25},
                       {"clip_id": "c3", "source": b, "source_frames": [0, 50]}])),
            ("nulls where the format allows them", self.manifest(
                revision=None, profile=None, expected_frames=None, output=None, subtitles=None,
                preview=True, clips=[{"clip_id": "c1", "shot_id": None, "source": None,
                                      "source_frames": None, "duration_frames": 5},
                                     {"clip_id": "c2", "source": a, "source_frames": [0, 5],
                                      "duration_frames": None}])),
            ("a frame rate without denominator", self.manifest(profile={"fps": [25]})),
            ("the largest numbers", self.manifest(expected_frames=2**64 - 1, revision=2**64 - 1,
                                                  clips=[{"clip_id": "c", "source": a,
                                                          "source_frames": [0, 2**64 - 1]}])),
            ("an empty profile", self.manifest(profile={})),
        ]
        for name, m in accepted:
            with self.subTest(name):
                self.assertEqual(teska_media.validate(m, strict=True), m)
                text = json.dumps(m, ensure_ascii=False).encode("utf-8")
                self.assertEqual(teska_media.validate(text, strict=True), m)
                admitted = {k: v for k, v in m.items() if k != "output"}
                render, outcome = self.run_worker(admitted)
                self.assertIsInstance(outcome.terminal, teska_media.Validated, outcome)
                self.assertEqual(outcome.status, 0)

    def test_flagged_manifests(self) -> None:
        base = json.dumps(self.manifest())
        # name, manifest (dict or text), the fault's place, does the worker let it pass?
        flagged = [
            ("a misspelt output", self.manifest(outptu="x.mp4"), "(manifest)", True),
            ("a width as text", self.manifest(profile={"width": "1920"}), "profile/width", True),
            ("a width with a fraction", self.manifest(profile={"width": 1920.0}), "profile/width",
             True),
            ("a frame rate as a number", self.manifest(profile={"fps": 30}), "profile/fps", True),
            ("a zero denominator", self.manifest(profile={"fps": [24, 0]}), "profile/fps/1", True),
            ("a misspelt clip member", self.manifest(clips=[{"clip_id": "c", "duration": 5,
                                                             "source": "a.mov",
                                                             "source_frames": [0, 5]}]),
             "clips/0", True),
            ("a clip without a window", self.manifest(clips=[{"clip_id": "c", "source": "a.mov"}]),
             "clips/0", True),
            ("a placeholder of no frames", self.manifest(preview=True, clips=[
                {"clip_id": "c", "duration_frames": 0}]), "clips/0", True),
            ("a placeholder in a formal render", self.manifest(clips=[{"clip_id": "c",
                                                                       "duration_frames": 5}]),
             "clips/0", True),
            ("attempt 1.0", base[:-1] + ',"attempt":1.0}', "attempt", False),
            ("expected_frames -0", base[:-1] + ',"expected_frames":-0}', "expected_frames", False),
            ("a repeated member", base[:-1] + ',"render_id":"r2"}', "(document)", False),
            ("another protocol", self.manifest(protocol=2), "protocol", False),
            ("no clips", self.manifest(clips=[]), "clips", False),
            ("a window of one number", self.manifest(clips=[{"clip_id": "c", "source": "a.mov",
                                                             "source_frames": [10]}]),
             "clips/0/source_frames", False),
            ("preview as text", self.manifest(preview="yes"), "preview", False),
        ]
        for name, m, where, worker_passes in flagged:
            with self.subTest(name):
                source = m.encode("utf-8") if isinstance(m, str) else m
                with self.assertRaises(ManifestInvalid) as caught:
                    teska_media.validate(source, strict=True)
                places = [p.split(": ", 1)[0] for p in caught.exception.problems]
                self.assertIn(where, places, caught.exception.problems)
                with self.assertRaises(ManifestInvalid):
                    teska_media.Render.start(source, strict=True, worker="/nonexistent")
                render, outcome = self.run_worker(source)
                self.assertEqual(outcome.status == 0, worker_passes, outcome)

    def test_the_schema_file(self) -> None:
        schema = teska_media.schema()
        jsonschema.Draft202012Validator.check_schema(schema)
        docs = CHECKOUT / "docs" / "manifest.schema.json"
        self.assertEqual(json.loads(docs.read_text("utf-8")), schema)


class WithoutJsonschema(unittest.TestCase):
    def test_strict_says_what_is_missing(self) -> None:
        with mock.patch.dict(sys.modules, {"jsonschema": None}):
            with self.assertRaises(teska_media.SchemaUnavailable) as caught:
                teska_media.validate({"protocol": 1}, strict=True)
        self.assertIn("python3-jsonschema", str(caught.exception))
        # Without strict nothing needs it.
        with mock.patch.dict(sys.modules, {"jsonschema": None}):
            self.assertEqual(teska_media.validate({"protocol": 1}, strict=False), {"protocol": 1})


if __name__ == "__main__":
    unittest.main()
