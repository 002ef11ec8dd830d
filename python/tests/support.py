"""Shared by the package's tests: the built worker, the real ffmpeg, small
generated media, and a scratch directory per test."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path
from typing import Any, Optional

import teska_media

CHECKOUT = Path(__file__).resolve().parent.parent.parent
WORKER = os.environ.get("TESKA_MEDIA") or str(CHECKOUT / "build" / "teska-media")
FFMPEG = shutil.which("ffmpeg") or "ffmpeg"
# Tool variables of the caller would change what the worker runs.
TOOL_VARIABLES = ("TESKA_FFMPEG_BIN", "FFMPEG_BIN", "TESKA_FFPROBE_BIN", "FFPROBE_BIN",
                  "TESKA_ENCODER_LOG", "TESKA_CHUNK_CLIPS", "TESKA_CHUNK_JOBS")


def require(condition: bool, why: str) -> None:
    """Skips the test where something it needs is missing, except in CI, where
    a missing piece must fail the run instead of hiding a whole test."""
    if condition:
        return
    if os.environ.get("CI") == "true":
        raise AssertionError(why + " (CI=true: not skipped)")
    raise unittest.SkipTest(why)


def clean_env(**changes: Optional[str]) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in TOOL_VARIABLES}
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def make_clip(path: Path, colour: str, seconds: float, size: str = "160x90", rate: int = 24,
              tone: Optional[int] = 440) -> Path:
    """A clip of one flat colour, with a sine tone at -18 dBFS peak or no sound."""
    args = [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "color=c=%s:size=%s:rate=%d:duration=%g" % (colour, size, rate, seconds)]
    if tone is not None:
        args += ["-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=48000:duration=%g"
                 % (tone, seconds), "-c:a", "aac", "-shortest"]
    args += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", str(path)]
    subprocess.run(args, check=True)
    return path


class ScratchTest(unittest.TestCase):
    """A test with its own directory, removed afterwards."""

    worker = WORKER

    def setUp(self) -> None:
        require(os.access(WORKER, os.X_OK), "no built worker at %s" % WORKER)
        self._dir = tempfile.TemporaryDirectory(prefix="teska-py-")
        self.dir = Path(self._dir.name)

    def tearDown(self) -> None:
        self._dir.cleanup()

    def script(self, name: str, body: str) -> str:
        path = self.dir / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
        return str(path)

    def run_worker(self, manifest: Any, env: Optional[dict] = None,
                   **start: Any) -> tuple[teska_media.Render, teska_media.Outcome]:
        """Renders to the end, the events read through the package."""
        render = teska_media.Render.start(manifest, worker=WORKER, env=env or clean_env(),
                                          cwd=self.dir, **start)
        try:
            for _ in render.events():
                pass
        except teska_media.ProtocolError:
            pass  # the outcome says what it means
        return render, render.wait()
