#!/bin/sh
# Generates a small sample timeline with ffmpeg:
#
#   make_sample.sh [--small] DIR
#
# DIR/clip-a.mp4        a test pattern with a tone (it has sound)
# DIR/clip-b.mp4        colour bars in 4:3, no audio stream (the render gives it silence)
# DIR/sample.srt        subtitles burned into the result
# DIR/manifest.json     a preview render: 3 s of clip A, a 1 s black placeholder, 3 s of
#                       clip B, at 1280x720 and 24 frames a second (168 frames), with the
#                       output at DIR/sample.mp4
#
# --small makes a 320x180 timeline of 36 frames, for tests. All paths in the manifest are
# absolute, so it can be rendered from any directory.
set -eu

small=no
if [ "${1:-}" = "--small" ]; then
    small=yes
    shift
fi
if [ $# -ne 1 ]; then
    echo "usage: $0 [--small] DIR" >&2
    exit 2
fi
ffmpeg=${TESKA_FFMPEG_BIN:-${FFMPEG_BIN:-ffmpeg}}

mkdir -p "$1"
dir=$(cd "$1" && pwd)

if [ "$small" = yes ]; then
    size_a=160x90 size_b=120x90 seconds=2
    width=320 height=180
    window_a="[6,18]" placeholder=6 window_b="[0,18]" total=36
else
    size_a=640x360 size_b=480x360 seconds=4
    width=1280 height=720
    window_a="[24,96]" placeholder=24 window_b="[0,72]" total=168
fi

# The JSON text of a string (the directory may hold any character).
json_string() {
    printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/	/\\t/g')"
}

"$ffmpeg" -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=$size_a:rate=24:duration=$seconds" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest \
    "$dir/clip-a.mp4"
"$ffmpeg" -hide_banner -loglevel error -y \
    -f lavfi -i "smptebars=size=$size_b:rate=30:duration=$seconds" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -an \
    "$dir/clip-b.mp4"

if [ "$small" = yes ]; then
    cat > "$dir/sample.srt" <<'EOF'
1
00:00:00,050 --> 00:00:00,450
clip A

2
00:00:00,800 --> 00:00:01,400
clip B
EOF
else
    cat > "$dir/sample.srt" <<'EOF'
1
00:00:00,300 --> 00:00:02,700
Clip A: a test pattern with its own sound

2
00:00:03,100 --> 00:00:03,900
A preview placeholder: black and silent

3
00:00:04,200 --> 00:00:06,800
Clip B: 4:3 bars without sound, pillarboxed
EOF
fi

cat > "$dir/manifest.json" <<EOF
{
  "protocol": 1,
  "render_id": "sample",
  "attempt": 1,
  "revision": 1,
  "preview": true,
  "profile": {"width": $width, "height": $height, "fps": [24, 1]},
  "clips": [
    {"clip_id": "a", "shot_id": "sh010", "source": $(json_string "$dir/clip-a.mp4"), "source_frames": $window_a},
    {"clip_id": "gap", "shot_id": "sh020", "duration_frames": $placeholder},
    {"clip_id": "b", "shot_id": "sh030", "source": $(json_string "$dir/clip-b.mp4"), "source_frames": $window_b}
  ],
  "expected_frames": $total,
  "subtitles": $(json_string "$dir/sample.srt"),
  "output": $(json_string "$dir/sample.mp4")
}
EOF
echo "Sample timeline in $dir (manifest.json, $total frames)"
