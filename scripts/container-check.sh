#!/bin/bash
# Builds the container image from Debian packages (examples/container/build-image.sh: the
# project's package, ffmpeg and python3 on a minimal Debian root, imported with podman, the
# worker as entry point) and checks it with real podman and the real ffmpeg inside:
#   - `podman run -i --rm -v DIR:DIR IMAGE < manifest.json` renders: status 0, "done", the
#     frames in the file (ffprobe), no temporary file, the file owned by the image's user;
#   - `podman stop` of a running render: one RENDER_FAILED "收到信号 15，渲染已中止，未发布"
#     event, status 3, no temporary file, the earlier file at the output path unchanged, no
#     container or encoder left;
#   - a missing source: MISSING_SOURCE, status 3, no output directory;
#   - the image runs as user 1000, not root;
#   - render-attempt.py, the job wrapper: attempt 2 of a missing source is status 3, and a
#     render stopped by `podman stop` is 75 (worth a retry).
# Run as root (CI does, after the Slurm check). Installs podman, runc and mmdebstrap when
# missing. Images, containers and podman's storage live under one scratch directory, and
# what was started there is removed whatever happens. Where podman cannot run a container
# on this machine the check says so and exits with 77 (skipped). TESKA_DEB names the
# package (default: build-package/teska-media_*.deb, built when missing); KEEP_SCRATCH=1
# keeps the scratch directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

say() { echo "container-check: $*"; }
fail() {
    echo "container-check: FAILED: $*" >&2
    exit 1
}

[[ $(id -u) -eq 0 ]] || fail "run as root (mmdebstrap --mode=root and podman's own storage)"
sh scripts/ensure-deps.sh podman runc mmdebstrap ffmpeg python3 procps cmake g++ ninja-build \
    dpkg-dev

deb=${TESKA_DEB:-}
if [[ -z $deb ]]; then
    set -- build-package/teska-media_*.deb
    if [[ ! -f $1 ]]; then
        say "building the package (build-package/)"
        cmake --preset package >/dev/null
        cmake --build --preset package >/dev/null
        set -- build-package/teska-media_*.deb
    fi
    [[ $# -eq 1 && -f $1 ]] || fail "expected one build-package/teska-media_*.deb, found: $*"
    deb=$1
fi
deb=$(realpath -- "$deb")

scratch=$(mktemp -d /tmp/teska-container-check.XXXXXX)
# The image's user reads the media and the scripts through this directory.
chmod 0755 "$scratch"
podman=(podman --root "$scratch/storage" --runroot "$scratch/run" --tmpdir "$scratch/tmp"
    --cgroup-manager=cgroupfs --events-backend=none)
image=localhost/teska-media:check
names=()
# With the cgroupfs manager podman makes libpod_parent/ (and conmon/ in it) in every cgroup
# hierarchy and leaves them, empty, when the containers are gone: those it made here go too.
cgroups_before=$(ls -d /sys/fs/cgroup/libpod_parent /sys/fs/cgroup/*/libpod_parent 2>/dev/null || true)
finish() {
    local status=$? name mount
    trap - EXIT INT TERM HUP
    for name in "${names[@]}"; do
        "${podman[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true
    done
    "${podman[@]}" rmi -a -f >/dev/null 2>&1 || true
    # containers/storage keeps its layer directory bind-mounted on itself.
    for mount in $(awk -v dir="$scratch/" 'index($5, dir) == 1 { print $5 }' /proc/self/mountinfo |
        sort -r); do
        umount "$mount" || status=1
    done
    for cgroup in /sys/fs/cgroup/libpod_parent /sys/fs/cgroup/*/libpod_parent; do
        [[ -d $cgroup && $'\n'$cgroups_before$'\n' != *$'\n'$cgroup$'\n'* ]] || continue
        find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
    if [[ ${KEEP_SCRATCH:-0} == 1 || $status -ne 0 && $status -ne 77 ]]; then
        say "scratch directory kept: $scratch"
    else
        rm -rf "$scratch"
    fi
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

# --- Can podman run a container here? -----------------------------------------------
# A root of the worker and its libraries alone answers in a second, before the image is
# built. Some machines need runc (crun takes no cgroup v1 and v2 mixed), and some cannot
# raise a container's limits (no CAP_SYS_RESOURCE), so lower ones are asked for there.
probe=$scratch/probe-root
mkdir -p "$probe"
dpkg-deb -x "$deb" "$scratch/deb"
worker=$scratch/deb/usr/bin/teska-media
cp "$worker" "$probe/teska-media"
for lib in $(ldd "$worker" | grep -o '/[^ ]*'); do
    cp -L --parents "$lib" "$probe"
done
run_opts=()
chosen=
for runtime in crun runc; do
    command -v "$runtime" >/dev/null || continue
    for limits in "" "--ulimit=nofile=4096:4096 --ulimit=nproc=4096:4096"; do
        # shellcheck disable=SC2086
        if version=$("${podman[@]}" --runtime "$runtime" run --rm --network=none $limits \
            --rootfs "$probe" /teska-media --version 2>>"$scratch/probe.err") &&
            [[ $version == '{"name":"teska-media",'* ]]; then
            chosen="$runtime${limits:+ $limits}"
            podman+=(--runtime "$runtime")
            # shellcheck disable=SC2206
            run_opts=(--network=none $limits)
            break 2
        fi
    done
done
if [[ -z $chosen ]]; then
    say "SKIPPED: podman cannot run a container on this machine; nothing was checked." \
        "What it said: $(sort -u "$scratch/probe.err" | tr '\n' ' ')"
    exit 77
fi
say "podman runs containers here with: $chosen"

# --- The image ----------------------------------------------------------------------
started=$(date +%s)
examples/container/build-image.sh --podman "${podman[*]}" "$deb" "$image" >/dev/null
say "image built in $(($(date +%s) - started)) s: $("${podman[@]}" image inspect \
    --format '{{.Size}} bytes, entry point {{.Config.Entrypoint}}, user {{.Config.User}}' "$image")"
[[ $("${podman[@]}" image inspect --format '{{.Config.Entrypoint}}' "$image") == \
    "[/usr/bin/teska-media]" ]] || fail "the entry point is not the worker"
user=$("${podman[@]}" run --rm "${run_opts[@]}" --entrypoint /usr/bin/id "$image" -u)
[[ $user == 1000 ]] || fail "the image runs as user $user, expected 1000"
say "the image's user: $user"

# --- Media and manifests ------------------------------------------------------------
w=$scratch/work
mkdir -p "$w/media" "$w/bin"
chmod -R 0755 "$w"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=24:duration=1 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:v libx264 -preset ultrafast \
    -pix_fmt yuv420p -c:a aac -shortest "$w/media/short.mp4"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=24:duration=150 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$w/media/long.mp4"
chmod 0644 "$w"/media/*
# The encoder inside the container, reading every input at its native rate, so that a render
# of the long source is still encoding when the stop comes.
cat >"$w/bin/paced-ffmpeg" <<'SH'
#!/bin/sh
for a; do shift; [ "$a" = -i ] && set -- "$@" -re; set -- "$@" "$a"; done
exec ffmpeg "$@"
SH
chmod 0755 "$w/bin/paced-ffmpeg"

manifest() { # file render_id source frames output
    cat >"$1" <<JSON
{"protocol": 1, "render_id": "$2", "profile": {"width": 320, "height": 240, "fps": [24, 1]},
 "clips": [{"clip_id": "c1", "shot_id": "sh010", "source": "$3", "source_frames": [0, $4]}],
 "expected_frames": $4, "output": "$5"}
JSON
}

out_dir() { # name: an output directory the image's user may write
    mkdir -p "$w/$1/out"
    chown 1000:1000 "$w/$1/out"
}

expect_events() { python3 scripts/expect-events.py "$@" || fail "events in $1 (above)"; }

expect_only() { # directory names...: the directory holds exactly these names
    local dir=$1 actual expected
    shift
    actual=$(find "$dir" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
    expected=$(printf '%s\n' "$@" | sort)
    [[ $actual == "$expected" ]] || fail "$dir holds: ${actual//$'\n'/ }; expected: $*"
}

# No container of the check is left, running or stopped, and no encoder reads its media.
expect_nothing_left() {
    local left
    left=$("${podman[@]}" ps -a --format '{{.Names}}')
    [[ -z $left ]] || fail "containers left: $left"
    if pgrep -f "ffmpeg.*$w/" >/dev/null; then
        fail "an encoder is still running: $(pgrep -af "ffmpeg.*$w/")"
    fi
}

wait_file_line() { # file pattern seconds
    local tries=$(($3 * 5))
    until grep -q -- "$2" "$1" 2>/dev/null; do
        tries=$((tries - 1))
        [[ $tries -gt 0 ]] || fail "no line matching $2 in $1 after $3 s"
        sleep 0.2
    done
}

cancelled_line='{"code":"RENDER_FAILED","message":"收到信号 15，渲染已中止，未发布","type":"error"}'

# Starts a paced render of the long source in the background, waits until it encodes and
# stops its container with podman stop; leaves the run's status in $stopped_status.
# (A background command's standard input is /dev/null unless redirected, hence stdin_file.)
stop_running_render() { # name events_file stdin_file stdout_file podman_run_arguments...
    local name=$1 events=$2 stdin=$3 stdout=$4 pid
    shift 4
    names+=("$name")
    "${podman[@]}" run -i --rm --name "$name" "${run_opts[@]}" -v "$w:$w" \
        -e TESKA_FFMPEG_BIN="$w/bin/paced-ffmpeg" "$@" <"$stdin" >"$stdout" 2>"$w/$name.err" &
    pid=$!
    wait_file_line "$events" '"stage":"render","type":"progress"' 60
    # More than the worker's 5 s before it kills an encoder that ignores SIGTERM.
    "${podman[@]}" stop -t 15 "$name" >/dev/null
    stopped_status=0
    wait "$pid" || stopped_status=$?
}

# --- A render -----------------------------------------------------------------------
out_dir render
manifest "$w/render/m.json" render "$w/media/short.mp4" 24 "$w/render/out/short.mp4"
status=0
"${podman[@]}" run -i --rm "${run_opts[@]}" -v "$w:$w" "$image" \
    <"$w/render/m.json" >"$w/render/events.jsonl" || status=$?
[[ $status -eq 0 ]] || fail "the render ended with status $status: $(cat "$w/render/events.jsonl")"
expect_events "$w/render/events.jsonl" 1 render \
    '{"type":"done","stage":"render","frames":24,"frames_total":24,"output":"'"$w/render/out/short.mp4"'"}'
expect_only "$w/render/out" short.mp4
counted=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries \
    stream=nb_read_frames -of csv=p=0 "$w/render/out/short.mp4")
[[ $counted == 24 ]] || fail "the rendered file has $counted frames, expected 24"
owner=$(stat -c %u "$w/render/out/short.mp4")
[[ $owner == 1000 ]] || fail "the rendered file belongs to user $owner, expected 1000"
expect_nothing_left
say "render: status 0, done, 24 frames, file of user 1000, no temporary file"

# --- podman stop ----------------------------------------------------------------------
out_dir stop
echo "earlier render" >"$w/stop/out/long.mp4"
cp "$w/stop/out/long.mp4" "$w/stop/earlier.mp4"
manifest "$w/stop/m.json" stop "$w/media/long.mp4" 3600 "$w/stop/out/long.mp4"
stop_running_render teska-check-stop "$w/stop/events.jsonl" "$w/stop/m.json" \
    "$w/stop/events.jsonl" "$image"
[[ $stopped_status -eq 3 ]] || fail "the stopped render ended with status $stopped_status" \
    "($(cat "$w/teska-check-stop.err"))"
expect_events "$w/stop/events.jsonl" 1 stop "$cancelled_line"
expect_only "$w/stop/out" long.mp4
cmp -s "$w/stop/out/long.mp4" "$w/stop/earlier.mp4" || fail "the earlier output was changed"
expect_nothing_left
say "podman stop: status 3, the signal-15 RENDER_FAILED line, nothing left, earlier file kept"

# --- A missing source -----------------------------------------------------------------
mkdir -p "$w/missing"
manifest "$w/missing/m.json" missing "$w/media/absent.mp4" 24 "$w/missing/out/x.mp4"
status=0
"${podman[@]}" run -i --rm "${run_opts[@]}" -v "$w:$w" "$image" \
    <"$w/missing/m.json" >"$w/missing/events.jsonl" || status=$?
[[ $status -eq 3 ]] || fail "the missing source ended with status $status"
expect_events "$w/missing/events.jsonl" 1 missing \
    '{"type":"error","code":"MISSING_SOURCE","clip_id":"c1","shot_id":"sh010","message":"镜头 c1 源文件不存在"}'
[[ ! -e $w/missing/out ]] || fail "the missing source made $w/missing/out"
expect_nothing_left
say "missing source: status 3, MISSING_SOURCE, no output directory"

# --- The job wrapper ------------------------------------------------------------------
wrapper=(--entrypoint python3 "$image" /usr/share/teska-media/examples/container/render-attempt.py)
mkdir -p "$w/wrapped/events"
chown 1000:1000 "$w/wrapped/events"
status=0
"${podman[@]}" run --rm "${run_opts[@]}" -v "$w:$w" "${wrapper[@]}" --attempt 2 \
    --events "$w/wrapped/events" "$w/missing/m.json" >"$w/wrapped/missing.log" || status=$?
[[ $status -eq 3 ]] || fail "the wrapper's missing source ended with status $status" \
    "($(cat "$w/wrapped/missing.log"))"
expect_events "$w/wrapped/events/events_2.jsonl" 2 missing \
    '{"type":"error","code":"MISSING_SOURCE","clip_id":"c1","shot_id":"sh010","message":"镜头 c1 源文件不存在"}'
out_dir wrapped
manifest "$w/wrapped/m.json" wrapped "$w/media/long.mp4" 3600 "$w/wrapped/out/long.mp4"
stop_running_render teska-check-wrapped "$w/wrapped/events/events_1.jsonl" /dev/null \
    "$w/wrapped/stopped.log" "${wrapper[@]}" --failures 0 --events "$w/wrapped/events" \
    "$w/wrapped/m.json"
[[ $stopped_status -eq 75 ]] || fail "the wrapper's stopped render ended with status" \
    "$stopped_status ($(cat "$w/teska-check-wrapped.err"))"
expect_events "$w/wrapped/events/events_1.jsonl" 1 wrapped "$cancelled_line"
expect_only "$w/wrapped/out"
expect_nothing_left
say "render-attempt.py: missing source as attempt 2 is status 3, a stopped render 75"
say "OK"
