"""Every kind of ending, rendered with the real worker (and the real ffmpeg
unless a case needs a tool that misbehaves), classified by the package. The
table pins kind and code for each, so that the classification and the
worker's codes and messages cannot drift apart."""

from __future__ import annotations

import fcntl
import os
import time
from pathlib import Path
from typing import Any, Optional

import teska_media
from teska_media import Kind

from support import WORKER, ScratchTest, clean_env, make_clip


def manifest(t: "OutcomeTest", clips: list, **members: Any) -> dict:
    m = {"protocol": 1, "render_id": "r1", "profile": {"width": 160, "height": 90},
         "clips": clips, "output": str(t.dir / "out" / "x.mp4")}
    m.update(members)
    return {k: v for k, v in m.items() if v is not None}


class OutcomeTest(ScratchTest):
    def setUp(self) -> None:
        super().setUp()
        self.red = str(make_clip(self.dir / "red.mp4", "red", 1))

    def clip(self, window=(0, 12), source: Optional[str] = None) -> dict:
        return {"clip_id": "c1", "shot_id": "sh1", "source": source or self.red,
                "source_frames": list(window)}

    def cancel_on_render_progress(self, render: teska_media.Render, grace: float) -> None:
        """Reads until the encoder's first report, then cancels and reads on."""
        try:
            for event in render.events():
                if isinstance(event, teska_media.Progress) and event.stage == "render":
                    if not render.cancelled:
                        render.cancel(grace=grace)
        except teska_media.ProtocolError:
            pass

    def test_every_ending_is_classified(self) -> None:
        d = self.dir
        (d / "notmedia.mp4").write_text("not a video\n")
        (d / "file.txt").write_text("a file where a directory must be\n")
        (d / "out").mkdir()
        (d / "out" / "dir.mp4").mkdir()
        stuck_pid = d / "stuck.pid"
        stuck = self.script("stuck-encoder", "trap '' TERM\nprintf 'frame=1\\n' >&2\n"
                            "sleep 60 &\necho $! > '%s'\nwait" % stuck_pid)
        long_preview = {"clip_id": "long", "duration_frames": 24 * 600}
        T = Kind
        # name, manifest (a dict or bytes), env changes, how to run it, kind, code
        cases: list[tuple[str, Any, dict, str, Kind, Any]] = [
            ("done", manifest(self, [self.clip()], expected_frames=12), {}, "", T.DONE, None),
            ("validated", manifest(self, [self.clip()], output=None), {}, "", T.DONE, None),
            ("not a manifest", b"{", {}, "", T.INPUT, "BAD_MANIFEST"),
            ("not UTF-8", b"\xff{}", {}, "", T.INPUT, None),
            ("another protocol", manifest(self, [self.clip()], protocol=2), {}, "", T.INPUT,
             "PROTOCOL_MISMATCH"),
            ("no clips", manifest(self, []), {}, "", T.INPUT, "MISSING_CLIPS"),
            ("source file missing", manifest(self, [self.clip(source=str(d / "gone.mov"))]), {},
             "", T.SOURCE_OR_STORAGE, "MISSING_SOURCE"),
            ("placeholder in a formal render", manifest(self, [{"clip_id": "c1",
                                                               "duration_frames": 5}]),
             {}, "", T.INPUT, "MISSING_SOURCE"),
            ("encoder not found", manifest(self, [self.clip()]),
             {"TESKA_FFMPEG_BIN": str(d / "no-ffmpeg")}, "", T.RETRY, "FFMPEG_SPAWN"),
            ("a source the tools cannot read",
             manifest(self, [self.clip(source=str(d / "notmedia.mp4"))]),
             {}, "", T.SOURCE_OR_STORAGE, "RENDER_FAILED"),
            ("prober killed during the sound check", manifest(self, [self.clip()]),
             {"TESKA_FFPROBE_BIN": self.script("killed-prober", "kill -KILL $$")}, "", T.RETRY,
             "RENDER_FAILED"),
            ("encoder killed", manifest(self, [self.clip()]),
             {"TESKA_FFMPEG_BIN": self.script("killed", "kill -KILL $$")}, "", T.RETRY,
             "RENDER_FAILED"),
            ("cancelled", manifest(self, [long_preview], preview=True), {}, "cancel", T.CANCELLED,
             "RENDER_FAILED"),
            ("cancelled, worker stuck past the grace",
             manifest(self, [long_preview], preview=True), {"TESKA_FFMPEG_BIN": stuck},
             "cancel", T.CANCELLED, None),
            ("total does not match the windows", manifest(self, [self.clip()], expected_frames=13),
             {}, "", T.INPUT, "QC_FRAME_MISMATCH"),
            ("source shorter than its window", manifest(self, [self.clip((0, 48))],
                                                        expected_frames=48),
             {}, "", T.SOURCE_OR_STORAGE, "QC_FRAME_MISMATCH"),
            ("window past the end of its source", manifest(self, [self.clip((100, 112))]), {}, "",
             T.SOURCE_OR_STORAGE, "QC_FRAME_MISMATCH"),
            ("output is a directory", manifest(self, [self.clip()], output=str(d / "out/dir.mp4")),
             {}, "", T.SOURCE_OR_STORAGE, "PUBLISH_FAILED"),
            ("output is the source", manifest(self, [self.clip()], output=self.red), {}, "",
             T.INPUT, "PUBLISH_FAILED"),
            ("output directory cannot be made", manifest(self, [self.clip()],
                                                         output=str(d / "file.txt/x.mp4")),
             {}, "", T.SOURCE_OR_STORAGE, "PUBLISH_FAILED"),
            ("another attempt is running", manifest(self, [self.clip()]), {}, "locked", T.RETRY,
             "RENDER_IN_PROGRESS"),
            ("out of memory", manifest(self, [{"clip_id": "c%d" % i, "duration_frames": 1}
                                              for i in range(100000)], preview=True),
             {}, "ulimit -v 32768", T.RETRY, "RENDER_FAILED"),
            # Met while making a file (RENDER_FAILED) or starting a tool (FFMPEG_SPAWN),
            # depending on what the worker opens first.
            ("descriptor limit", manifest(self, [self.clip()]), {}, "ulimit -n 10", T.RETRY,
             ("RENDER_FAILED", "FFMPEG_SPAWN")),
            ("worker killed", manifest(self, [self.clip()]),
             {"TESKA_FFMPEG_BIN": self.script("killer", "kill -KILL $PPID\nexec sleep 30")}, "",
             T.RETRY, None),
        ]
        for number, (name, m, env, how, kind, code) in enumerate(cases):
            with self.subTest(name):
                if isinstance(m, dict) and m.get("output") == str(d / "out" / "x.mp4"):
                    m["output"] = str(d / "out" / ("case%d.mp4" % number))
                lock = None
                if how == "locked":
                    # What a live attempt holds: its temporary file, locked.
                    lock = open(m["output"] + ".tmp-r1.mp4", "wb")
                    fcntl.flock(lock, fcntl.LOCK_EX)
                record = d / ("record%d.jsonl" % number)
                worker = WORKER
                # 32 MiB of address space is enough to read the out-of-memory case's
                # manifest, not to render it; 10 descriptors are too few to start a tool.
                if how.startswith("ulimit"):
                    worker = self.script("limited-worker", "%s\nexec '%s'" % (how, WORKER))
                render = teska_media.Render.start(m, worker=worker, env=clean_env(**env), cwd=d,
                                                  record=record)
                if how == "cancel":
                    self.cancel_on_render_progress(render, grace=1.0)
                outcome = self._finish(render)
                if lock is not None:
                    lock.close()
                if isinstance(code, tuple):
                    self.assertIn(outcome.code, code)
                    code = outcome.code
                self.assertEqual((outcome.kind, outcome.code), (kind, code),
                                 "%s\n%s" % (outcome, render.stderr))
                self.assertTrue(outcome.explanation.isascii() and outcome.explanation,
                                outcome.explanation)
                self.assertEqual(outcome.retry, kind is Kind.RETRY)
                if name == "descriptor limit":
                    self.assertIn("open descriptors", outcome.explanation)
                # Each case is recognised for what it is, not by a fallback.
                for fallback in ("system fault", "does not know", "disagree"):
                    self.assertNotIn(fallback, outcome.explanation)
                # The record alone gives the same answer, except that it cannot know
                # that the host cancelled a worker that then left no terminal event.
                again = teska_media.classify_record(str(record), outcome.status,
                                                    manifest=m if isinstance(m, dict) else None)
                if not (how == "cancel" and code is None):
                    self.assertEqual((again.kind, again.code), (kind, code))
                if isinstance(m, dict) and kind is not Kind.DONE and m.get("output"):
                    out = Path(m["output"])
                    self.assertFalse(out.is_file() and out != Path(self.red),
                                     "a failed render published %s" % out)
                if name == "done":
                    self.assertTrue(Path(m["output"]).is_file())
        # The stuck tool was in the worker's group, and the group was killed.
        pid = int(stuck_pid.read_text())
        self.assertFalse(_alive(pid), "the stuck encoder's child %d survived" % pid)

    def _finish(self, render: teska_media.Render) -> teska_media.Outcome:
        try:
            for _ in render.events():
                pass
        except teska_media.ProtocolError:
            pass
        return render.wait()


def _alive(pid: int) -> bool:
    for _ in range(50):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        # A killed process may stay a zombie until its reaper (init) gets to it.
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().split(") ")[-1].startswith("Z"):
                    return False
        except FileNotFoundError:
            return False
        time.sleep(0.1)
    return True


class FarmStepsTest(ScratchTest):
    """The steps of a render whose chunks run as separate tasks, each a real
    run of the worker with --chunk, in the order a farm might run them."""

    def test_every_step_and_its_refusals_are_classified(self) -> None:
        good = str(make_clip(self.dir / "good.mp4", "red", 1))
        (self.dir / "junk.mp4").write_text("not a video\n")

        def timeline(second: str, **members: Any) -> dict:
            m = {"protocol": 1, "render_id": "ep", "profile": {"width": 160, "height": 90},
                 "output": str(self.dir / ("%s-out.mp4" % Path(second).stem)), "expected_frames": 12,
                 "clips": [{"clip_id": "a", "source": good, "source_frames": [0, 6]},
                           {"clip_id": "b", "source": second, "source_frames": [0, 6]}]}
            m.update(members)
            return {k: v for k, v in m.items() if v is not None}

        broken = timeline(str(self.dir / "junk.mp4"))
        whole = timeline(good)
        T = Kind
        # manifest, step, kind, code, the explanation begins with
        steps = [
            (broken, "plan", T.DONE, None, "Planned: 2 chunks of up to 1 clips"),
            (broken, "join", T.RETRY, "RENDER_FAILED", "No chunk of this render"),
            (broken, "5", T.INPUT, "RENDER_FAILED", "There is no chunk 5"),
            (broken, "0", T.DONE, None, "Chunk 0 is rendered and checked"),
            (broken, "join", T.RETRY, "RENDER_FAILED", "Chunk 1 has not been rendered"),
            (broken, "0", T.DONE, None, "Chunk 0 is"),
            (broken, "1", T.SOURCE_OR_STORAGE, "RENDER_FAILED", "The encoder failed"),
            (broken, "join", T.SOURCE_OR_STORAGE, "RENDER_FAILED",
             "Chunk 1 failed (RENDER_FAILED): The encoder failed"),
            (broken, "drop", T.DONE, None, "The render's kept parts were removed"),
            (timeline(good, output=None), "plan", T.INPUT, "BAD_MANIFEST",
             "A chunk step needs a manifest with an output"),
            (whole, "0", T.DONE, None, "Chunk 0 is rendered"),
            (whole, "1", T.DONE, None, "Chunk 1 is rendered"),
            (whole, "join", T.DONE, None, "Published at %s with 12 frames" % whole["output"]),
        ]
        env = clean_env(TESKA_CHUNK_CLIPS="1")
        for number, (m, step, kind, code, begins) in enumerate(steps):
            with self.subTest("%d: --chunk %s" % (number, step)):
                render = teska_media.Render.start(m, worker=WORKER, env=env, cwd=self.dir,
                                                  worker_args=["--chunk", step])
                try:
                    for _ in render.events():
                        pass
                except teska_media.ProtocolError:
                    pass
                outcome = render.wait()
                self.assertEqual((outcome.kind, outcome.code), (kind, code), outcome)
                self.assertTrue(outcome.explanation.startswith(begins), outcome.explanation)
