"""The frame total without expected_frames, from the clips' windows, checked
against the frames the real worker puts in the file; and the progress figures
(phase, rate, time left) on a fake clock."""

from __future__ import annotations

import unittest

import teska_media
from teska_media import Tracker
from teska_media.progress import CHECKING, ENCODING, FINISHED, STARTING, VALIDATING

from support import ScratchTest, make_clip

U64 = 2**64 - 1


class WindowTotals(unittest.TestCase):
    def test_windows_add_up_by_the_workers_rule(self) -> None:
        cases = [
            ("a source window", [{"clip_id": "a", "source_frames": [100, 148]}], 48),
            ("end not above start takes duration", [{"clip_id": "a", "source_frames": [100, 100],
                                                     "duration_frames": 10}], 10),
            ("end not above start, no duration", [{"clip_id": "a", "source_frames": [9, 3]}], 0),
            ("duration alone", [{"clip_id": "a", "duration_frames": 50}], 50),
            ("an empty clip", [{"clip_id": "a"}], 0),
            ("placeholder and sources", [{"clip_id": "a", "source": "x", "source_frames": [0, 24]},
                                         {"clip_id": "gap", "duration_frames": 12},
                                         {"clip_id": "b", "source": "y",
                                          "duration_frames": 6}], 42),
            ("positional clips", [["a", None, "x", [10, 20]], ["b", None, None, None, 7]], 17),
            ("null members", [{"clip_id": "a", "source_frames": None, "duration_frames": None}], 0),
            ("an end past the largest frame number stops there",
             [{"clip_id": "a", "source_frames": [U64 - 5, U64 - 5], "duration_frames": 100}], 5),
        ]
        for name, clips, total in cases:
            with self.subTest(name):
                manifest = {"protocol": 1, "render_id": "r", "clips": clips}
                self.assertEqual(teska_media.expected_total(manifest), (total, "windows"))
                self.assertEqual(Tracker(manifest).total, total)
        with_expected = {"protocol": 1, "render_id": "r", "clips": [], "expected_frames": 7}
        self.assertEqual(teska_media.expected_total(with_expected), (7, "expected_frames"))
        windows = teska_media.clip_windows({"clips": [{"clip_id": "a", "duration_frames": 4},
                                                      {"clip_id": "b", "source_frames": [8, 10]}]})
        self.assertEqual([(w.clip_id, w.start_frame, w.output_start, w.output_end)
                          for w in windows], [("a", 0, 0, 4), ("b", 8, 4, 6)])


class RealTotal(ScratchTest):
    def test_total_matches_the_frames_the_worker_renders(self) -> None:
        source = str(make_clip(self.dir / "a.mp4", "green", 1))
        clips = [
            {"clip_id": "window", "source": source, "source_frames": [6, 18]},
            {"clip_id": "gap", "duration_frames": 5},
            {"clip_id": "empty"},
            {"clip_id": "empty source", "source": source},
            {"clip_id": "flat window", "source": source, "source_frames": [3, 3],
             "duration_frames": 4},
            {"clip_id": "backwards", "source": source, "source_frames": [5, 2]},
        ]
        manifest = {"protocol": 1, "render_id": "r", "preview": True, "clips": clips,
                    "profile": {"width": 160, "height": 90}, "output": str(self.dir / "o.mp4")}
        render, outcome = self.run_worker(manifest)
        self.assertEqual(outcome.kind, teska_media.Kind.DONE, outcome)
        self.assertEqual(render.progress.total_source, "windows")
        self.assertEqual(render.progress.total, 21)
        self.assertEqual(outcome.terminal.frames, 21)
        self.assertIsNone(outcome.terminal.frames_total)


def progress(done: int, total=None, stage: str = "render") -> teska_media.Progress:
    return teska_media.Progress(type="progress", stage=stage, frames_done=done, frames_total=total)


class Figures(unittest.TestCase):
    def test_phase_rate_and_time_left(self) -> None:
        manifest = {"clips": [{"clip_id": "a", "duration_frames": 240}]}
        accepted = teska_media.Accepted(type="accepted")
        done = teska_media.Done(type="done")
        # time, event, phase, fps, eta
        steps = [
            (0.0, None, STARTING, None, None),
            (0.5, accepted, VALIDATING, None, None),
            (0.6, progress(0, stage="validate"), VALIDATING, None, None),
            (2.0, progress(24), ENCODING, None, None),
            (4.0, progress(72), ENCODING, 24.0, 7.0),
            (9.0, progress(240), CHECKING, 216 / 7, None),
            (9.5, progress(250), CHECKING, 216 / 7, None),
            (10.0, done, FINISHED, 216 / 7, None),
        ]
        tracker = Tracker(manifest, clock=lambda: 0.0)
        for now, event, phase, fps, eta in steps:
            if event is not None:
                tracker.update(event, now)
            with self.subTest(now=now):
                self.assertEqual(tracker.phase, phase)
                self.assertEqual(tracker.total, 240)
                if fps is None:
                    self.assertIsNone(tracker.fps())
                else:
                    self.assertAlmostEqual(tracker.fps(), fps)
                self.assertEqual(tracker.eta() is None, eta is None)
                if eta is not None:
                    self.assertAlmostEqual(tracker.eta(), eta)
                self.assertEqual(tracker.elapsed(now), now)
        no_total = Tracker(clock=lambda: 0.0)
        no_total.update(progress(5), 1.0)
        no_total.update(progress(15), 2.0)
        self.assertEqual((no_total.phase, no_total.fps(), no_total.eta(), no_total.fraction()),
                         (ENCODING, 10.0, None, None))


if __name__ == "__main__":
    unittest.main()
