#!/usr/bin/env python3
"""Writes a large, validate-only render manifest for the throughput benchmark.

Every clip has a Chinese shot id, a frame window (source_frames) and
duration_frames, an unknown member ("review") with nested objects, arrays,
escapes and numbers that the worker must step over, and "source": null, so
validation makes no file-system query per clip and the figure is the reading
itself. The manifest has a nested profile, protocol 1, expected_frames (the sum
of the windows) and no output. The same N always gives the same bytes.
"""

import argparse
import sys

REVIEWERS = ["导演", "剪辑", "制片", "调色"]
NOTES = [
    "\\\"收紧\\\"前两拍",
    "保留",
    "出画太早\\n延后 6 帧",
    "偏冷\\u3002",
]
STATES = ["待审", "通过", "返修"]


class Lcg:
    """A fixed linear congruential generator: no dependence on the random module."""

    def __init__(self, seed):
        self.state = seed

    def next(self, bound):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return (self.state >> 33) % bound


def clip_text(index, rng, start):
    length = 24 + rng.next(73)
    episode = 1 + index // 5000
    scene = 1 + (index // 50) % 100
    review = (
        '{"状态":"%s","批注":[{"作者":"%s","文字":"%s","时间码":[%d,%d]},'
        '[true,false,null,%d.%de-%d]]}'
        % (
            STATES[rng.next(3)],
            REVIEWERS[rng.next(4)],
            NOTES[rng.next(4)],
            rng.next(60),
            rng.next(24),
            rng.next(5),
            rng.next(10),
            1 + rng.next(9),
        )
    )
    text = (
        '{"clip_id":"c%06d","shot_id":"第%d集-第%d场-镜头%03d","source":null,'
        '"source_frames":[%d,%d],"duration_frames":%d,"review":%s}'
        % (index, episode, scene, index % 1000, start, start + length, length, review)
    )
    return text, length


def manifest_text(count):
    rng = Lcg(20240601)
    clips = []
    total = 0
    start = 0
    for index in range(count):
        text, length = clip_text(index, rng, start)
        clips.append(text)
        total += length
        start += length
    profile = (
        '{"width":1280,"height":720,"fps":[24,1],'
        '"color":{"primaries":"bt709","transfer":"bt709","range":"tv"},'
        '"audio":{"rate":48000,"layout":"stereo","loudness":{"target":-23,"true_peak":-1.0}},'
        '"delivery":{"平台":"内部审片","水印":[{"文字":"仅供审阅","位置":[0.9,0.05]}]}}'
    )
    head = (
        '{"protocol":1,"render_id":"bench-%d","attempt":1,"revision":7,'
        '"profile":%s,"preview":true,"expected_frames":%d,"clips":[\n'
        % (count, profile, total)
    )
    return head + ",\n".join(clips) + "\n]}\n", total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", "--clips", type=int, default=100_000, help="clip count")
    parser.add_argument("-o", "--output", help="file to write (default: standard output)")
    args = parser.parse_args()

    text, total = manifest_text(args.clips)
    data = text.encode("utf-8")
    if args.output:
        with open(args.output, "wb") as out:
            out.write(data)
    else:
        sys.stdout.buffer.write(data)
    print(
        "gen_manifest: %d clips, %d bytes, expected_frames %d; every source is null, so "
        "validation does no file-system work per clip" % (args.clips, len(data), total),
        file=sys.stderr,
    )


if __name__ == "__main__":
    main()
