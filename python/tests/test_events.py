"""Events as typed objects, from the real worker's lines, and the envelope
rules the reader enforces."""

from __future__ import annotations

import unittest

import teska_media
from teska_media import Accepted, Done, Error, EventReader, ProtocolError, Validated
from teska_media import Progress as ProgressEvent

from support import ScratchTest, make_clip


class RealEvents(ScratchTest):
    def test_each_event_type_of_real_runs(self) -> None:
        source = str(make_clip(self.dir / "a.mp4", "blue", 1))
        clips = [{"clip_id": "c1", "shot_id": "s1", "source": source, "source_frames": [0, 6]}]
        base = {"protocol": 1, "render_id": "r7", "attempt": 3, "revision": 9, "clips": clips,
                "profile": {"width": 160, "height": 90}, "expected_frames": 6}
        runs = [
            (dict(base), [Accepted, ProgressEvent, Validated]),
            (dict(base, output=str(self.dir / "o.mp4")), [Accepted, ProgressEvent, "render", Done]),
            (dict(base, clips=[]), [Accepted, Error]),
        ]
        for manifest, expected in runs:
            with self.subTest(expected[-1].__name__):
                render, outcome = self.run_worker(manifest)
                events = render.reader.events
                kinds = [type(e) for e in events if not (isinstance(e, ProgressEvent)
                                                         and e.stage == "render")]
                self.assertEqual(kinds, [k for k in expected if k != "render"])
                if "render" in expected:
                    renders = [e for e in events if isinstance(e, ProgressEvent)
                               and e.stage == "render"]
                    self.assertTrue(renders, "no render progress")
                    self.assertEqual(renders[-1].frames_done, 6)
                self.assertEqual([e.seq for e in events], list(range(1, len(events) + 1)))
                for e in events:
                    self.assertEqual((e.render_id, e.attempt, e.extra), ("r7", 3, {}))
                first = events[0]
                self.assertEqual((first.revision, first.profile, first.frames_total),
                                 (9, {"height": 90, "width": 160}, 6))
                last = events[-1]
                if isinstance(last, Validated):
                    self.assertEqual((last.clips, last.frames_total), (1, 6))
                elif isinstance(last, Done):
                    self.assertEqual((last.output, last.frames, last.frames_total),
                                     (manifest["output"], 6, 6))
                else:
                    self.assertEqual(last.code, "MISSING_CLIPS")
                    self.assertEqual(last.message, "清单无镜头，正式交付拒绝空时间线")


GOOD = [
    b'{"attempt":1,"frames_done":0,"frames_total":null,"profile":null,"render_id":"r",'
    b'"revision":null,"seq":1,"stage":"validate","type":"accepted"}',
    b'{"attempt":1,"frames_done":0,"frames_total":null,"render_id":"r","seq":2,'
    b'"stage":"validate","type":"progress"}',
    b'{"attempt":1,"clips":1,"frames_total":null,"render_id":"r","seq":3,"stage":"validate",'
    b'"type":"validated"}',
]


class Envelope(unittest.TestCase):
    def test_unknown_members_and_types_are_kept(self) -> None:
        e = teska_media.parse_event(b'{"seq":4,"type":"error","code":"X","message":"m",'
                                    b'"hint":{"a":1},"render_id":"r","attempt":2}\n')
        self.assertIsInstance(e, Error)
        self.assertEqual((e.code, e.message, e.extra, e.has_shot_id), ("X", "m", {"hint": {"a": 1}},
                                                                       False))
        u = teska_media.parse_event('{"seq":5,"type":"heartbeat","cpu":0.5}')
        self.assertIsInstance(u, teska_media.UnknownEvent)
        self.assertEqual((u.type, u.seq, u.extra, u.terminal),
                         ("heartbeat", 5, {"cpu": 0.5}, False))

    def test_protocol_faults(self) -> None:
        gap = GOOD[1].replace(b'"seq":2', b'"seq":3')
        cases = [
            ("a gap in seq", [GOOD[0], gap], "seq 3 where 2 was due"),
            ("seq that does not start at 1", [GOOD[1]], "seq 2 where 1 was due"),
            ("an event after the terminal one", GOOD + [GOOD[2].replace(b'"seq":3', b'"seq":4')],
             "an event after the terminal 'validated' event"),
            ("no terminal event", GOOD[:2], "ended without a terminal event"),
            ("not JSON", [b"frame=12"], "not a JSON line"),
            ("not an object", [b"[1,2]"], "not an event"),
            ("no type", [b'{"seq":1}'], "not an event"),
            ("a member of the wrong type", [GOOD[0].replace(b'"frames_done":0',
                                                            b'"frames_done":"0"')],
             "member 'frames_done'"),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                reader = EventReader()
                with self.assertRaises(ProtocolError) as caught:
                    for line in lines:
                        reader.read(line)
                    reader.end()
                self.assertIn(expected, str(caught.exception))
        reader = EventReader()
        for line in GOOD:
            reader.read(line)
        reader.end()
        self.assertIsInstance(reader.terminal, Validated)


if __name__ == "__main__":
    unittest.main()
