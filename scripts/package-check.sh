#!/bin/sh
# Builds the Debian package, checks it with lintian (no errors, no warnings), installs it
# with apt as the README says, and checks the installed copy: /usr/bin/teska-media
# --version, the man page, the farm pieces docs/farm.md points at, and one small render of
# the sample timeline (its "done" line and the published file, checked with ffprobe).
# Needs root (apt-get install). Exits non-zero on any failure. The package is removed again at
# the end unless it was installed before or KEEP_PACKAGE=1.
set -eu
cd "$(dirname "$0")/.."

fail() {
    echo "package-check: FAILED: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "run as root (apt-get installs the package)"
sh scripts/ensure-deps.sh cmake g++ ninja-build dpkg-dev ffmpeg python3 lintian

echo "== Building the package (build-package/)"
rm -f build-package/teska-media_*.deb
cmake --preset package >/dev/null
cmake --build --preset package
set -- build-package/teska-media_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one build-package/teska-media_*.deb, found: $*"
deb=$1
dpkg-deb --info "$deb"
dpkg-deb --field "$deb" Depends | grep -qw ffmpeg || fail "the package does not depend on ffmpeg"
echo "== lintian"
lintian --fail-on error,warning "$deb" || fail "lintian found errors or warnings (above)"
echo "lintian: no errors, no warnings"

was_installed=no
if dpkg-query -W -f='${Status}' teska-media 2>/dev/null | grep -q 'install ok installed'; then
    was_installed=yes
fi
work=$(mktemp -d)
cleanup() {
    rm -rf "$work"
    if [ "$was_installed" = no ] && [ "${KEEP_PACKAGE:-0}" != 1 ]; then
        dpkg -r teska-media >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

echo "== Installing $deb"
# apt, not dpkg -i, so that its dependencies come with it; the path must look like one.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$(realpath "$deb")" >/dev/null
dpkg-query -W -f='${Status}' teska-media | grep -q 'install ok installed' ||
    fail "the package is not configured after apt-get install"
dpkg -L teska-media

echo "== Checking the installed copy"
[ -x /usr/bin/teska-media ] || fail "/usr/bin/teska-media is not installed"
version=$(/usr/bin/teska-media --version)
[ "$version" = '{"name":"teska-media","protocol":1,"version":"0.1.0"}' ] ||
    fail "--version printed: $version"
echo "--version: $version"
[ -f /usr/share/man/man1/teska-media.1.gz ] || fail "the compressed man page is not installed"
man -l /usr/share/man/man1/teska-media.1.gz >/dev/null 2>"$work/man.err" || fail "man -l failed"
[ ! -s "$work/man.err" ] || fail "man -l warned: $(cat "$work/man.err")"
/usr/bin/teska-media --help | grep -q '^Usage: teska-media' || fail "--help printed no usage"

echo "== The farm pieces"
doc=/usr/share/doc/teska-media
share=/usr/share/teska-media/examples
for file in "$doc/copyright" "$doc/changelog.gz" "$doc/farm.md" "$doc/host-notes.md" \
    "$doc/manifest.schema.json" /usr/share/teska-media/python/teska_media/__init__.py; do
    [ -f "$file" ] || fail "$file is not installed"
done
for program in "$share/host.py" "$share/slurm/submit.sh" "$share/slurm/render-task.sbatch" \
    "$share/container/build-image.sh" "$share/container/render-attempt.py"; do
    [ -x "$program" ] || fail "$program is not installed as a program"
done
for example in "$share/kubernetes/render-job.yaml" "$share/batch/job-definition.json"; do
    [ -f "$example" ] || fail "$example is not installed"
done
# What farm.md tells a reader to run from the package must be what the package holds.
for path in $(grep -o '/usr/share/teska-media/[A-Za-z0-9_./-]*[A-Za-z0-9_]' "$doc/farm.md" | sort -u); do
    [ -e "$path" ] || fail "docs/farm.md names $path, which the package does not hold"
done
cmp -s "$doc/copyright" cmake/debian/copyright || fail "the copyright file differs from the tree's"
# The example host starts from the package, with the Python kit beside it.
python3 "$share/host.py" --help >/dev/null || fail "the installed host.py does not start"

echo "== Rendering the small sample with /usr/bin/teska-media"
sh examples/sample/make_sample.sh --small "$work/sample"
status=0
(cd "$work" && /usr/bin/teska-media < sample/manifest.json > events.txt) || status=$?
cat "$work/events.txt"
[ "$status" -eq 0 ] || fail "the render ended with status $status"
out="$work/sample/sample.mp4"
python3 - "$work/events.txt" "$out" <<'PY' || fail "the events do not end with the expected done line"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
last = json.loads(lines[-1])
expected = {"attempt": 1, "frames": 36, "frames_total": 36, "output": sys.argv[2],
            "render_id": "sample", "seq": len(lines), "stage": "render", "type": "done"}
if last != expected:
    sys.exit("last line %r, expected %r" % (last, expected))
if [json.loads(l)["seq"] for l in lines] != list(range(1, len(lines) + 1)):
    sys.exit("seq does not run 1..%d" % len(lines))
PY
[ -f "$out" ] || fail "no file at $out"
leftovers=$(ls "$work/sample" | grep '\.tmp-' || true)
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"
video=$(ffprobe -v error -select_streams v:0 -count_frames \
    -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$out")
[ "$video" = "h264,320,180,36" ] || fail "video stream: $video (expected h264,320,180,36)"
audio=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate \
    -of csv=p=0 "$out")
[ "$audio" = "aac,48000" ] || fail "audio stream: $audio (expected aac,48000)"
echo "video: $video; audio: $audio"
echo "package-check: OK ($deb)"
