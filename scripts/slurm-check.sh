#!/bin/bash
# Renders through a real single-node Slurm cluster with examples/slurm/ and checks what
# each outcome leaves on disk and in the events:
#   - an array of 8 small renders: every task ends with "done", status 0, and a file
#     with the expected frame count;
#   - a task requeued after it finished renders again as attempt 2 into a new events
#     file, and the first run's events stay as they were;
#   - scancel of a running render, and a render that hits its time limit: one
#     RENDER_FAILED "收到信号 15，渲染已中止，未发布" event, job exit code 3, no process of
#     the job left, no temporary file, the earlier file at the output path unchanged;
#   - a missing source: MISSING_SOURCE, exit code 3, and the job's CPU free again;
#   - one episode through submit-episode.sh (its chunks as an array, then the join): the
#     same frames, frame times and decoded sound as the one-node chunked render; scancel
#     of the array and of the join mid-array; a failed chunk; requeued chunk tasks.
# Run as root (CI does, after the tests). Installs slurm-wlm and munge when missing;
# the cluster runs under one scratch directory and is stopped by its pid files whatever
# happens. Without a mounted cgroup file system the check says so and exits with 77
# (skipped). TESKA_MEDIA names the worker (default: build/teska-media, built if missing);
# KEEP_SCRATCH=1 keeps the scratch directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

say() { echo "slurm-check: $*"; }
fail() {
    echo "slurm-check: FAILED: $*" >&2
    exit 1
}

[[ $(id -u) -eq 0 ]] || fail "run as root (slurmd starts jobs as their users)"
sh scripts/ensure-deps.sh slurm-wlm munge ffmpeg python3 procps

worker=${TESKA_MEDIA:-$root/build/teska-media}
if [[ ! -x $worker ]]; then
    say "building $worker"
    cmake --preset release >/dev/null
    cmake --build build --target teska-media >/dev/null
fi

scratch=$(mktemp -d /tmp/teska-slurm-check.XXXXXX)
# munged wants its socket reachable by everyone, through every directory above it.
chmod 0755 "$scratch"
cluster=$scratch/cluster
mkdir "$cluster"
started=no
finish() {
    local status=$?
    trap - EXIT INT TERM HUP
    if [[ $started == yes ]]; then
        bash scripts/slurm-cluster.sh stop "$cluster" || status=1
    fi
    if [[ ${KEEP_SCRATCH:-0} == 1 || $status -ne 0 && $status -ne 77 ]]; then
        say "scratch directory kept: $scratch"
    else
        rm -rf "$scratch"
    fi
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

set +e
bash scripts/slurm-cluster.sh start "$cluster"
status=$?
set -e
started=yes
if [[ $status -eq 77 ]]; then
    say "SKIPPED: no cgroup file system is mounted on this machine, and slurmd needs one;" \
        "nothing was checked"
    exit 77
fi
[[ $status -eq 0 ]] || fail "the cluster did not start"
export SLURM_CONF=$cluster/slurm.conf
submit=$root/examples/slurm/submit.sh

# --- Media and manifests ------------------------------------------------------------
media=$scratch/media
mkdir -p "$media" "$scratch/bin"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=24:duration=1 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:v libx264 -preset ultrafast \
    -pix_fmt yuv420p -c:a aac -shortest "$media/short.mp4"
# Long enough to be still running when the time limit strikes (60 s, checked by
# slurmctld every 30 s) while the encoder reads at the source's own pace.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=24:duration=150 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$media/long.mp4"
# The encoder, reading every input at its native rate (-re), so that a render of the long
# source lasts minutes instead of seconds.
paced=$scratch/bin/paced-ffmpeg
cat >"$paced" <<'EOF'
#!/bin/sh
for a; do shift; [ "$a" = -i ] && set -- "$@" -re; set -- "$@" "$a"; done
exec ffmpeg "$@"
EOF
chmod +x "$paced"

manifest() { # file render_id source frames output
    cat >"$1" <<EOF
{"protocol": 1, "render_id": "$2", "profile": {"width": 320, "height": 240, "fps": [24, 1]},
 "clips": [{"clip_id": "c1", "shot_id": "sh010", "source": "$3", "source_frames": [0, $4]}],
 "expected_frames": $4, "output": "$5"}
EOF
}

# --- Helpers ------------------------------------------------------------------------
job_field() { # job field: the field of `scontrol show job` (the record lives MinJobAge)
    scontrol -o show job "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -1
}

wait_gone() { # job seconds: until no task of the job is pending, running or completing
    local tries=$(($2 * 5))
    while [[ -n $(squeue -h -j "$1" -o %i 2>/dev/null) ]]; do
        tries=$((tries - 1))
        [[ $tries -gt 0 ]] || fail "job $1 still in the queue after $2 s: $(squeue -h -j "$1" -o '%i %T')"
        sleep 0.2
    done
}

wait_file_line() { # file pattern seconds: until a line of the file matches
    local tries=$(($3 * 5))
    until grep -q -- "$2" "$1" 2>/dev/null; do
        tries=$((tries - 1))
        [[ $tries -gt 0 ]] || fail "no line matching $2 in $1 after $3 s"
        sleep 0.2
    done
}

expect_state() { # job state exit_code
    local state code
    state=$(job_field "$1" JobState)
    code=$(job_field "$1" ExitCode)
    [[ $state == "$2" && $code == "$3" ]] ||
        fail "job $1: JobState=$state ExitCode=$code, expected JobState=$2 ExitCode=$3"
}

# Every line of the events file is an event of one run (seq 1, 2, ...), with one terminal
# event, the last, which is compared with the expected line byte for byte.
expect_events() { # file attempt render_id terminal_json_without_envelope
    python3 scripts/expect-events.py "$@" || fail "events in $1 (above)"
}

expect_frames() { # file frames
    local counted
    counted=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries \
        stream=nb_read_frames -of csv=p=0 "$1")
    [[ $counted == "$2" ]] || fail "$1 has $counted frames, expected $2"
}

expect_only() { # directory names...: the directory holds exactly these names
    local dir=$1 actual expected
    shift
    actual=$(find "$dir" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
    expected=$(printf '%s\n' "$@" | sort)
    [[ $actual == "$expected" ]] || fail "$dir holds: ${actual//$'\n'/ }; expected: $*"
}

# No process of the job is left (its environment holds its job id and this cluster's
# configuration: other clusters on the machine number their jobs from 1 too), and no
# encoder writes under its directory.
expect_no_processes() { # job directory
    local environ left=
    for environ in /proc/[0-9]*/environ; do
        grep -qzx "SLURM_JOB_ID=$1" "$environ" 2>/dev/null &&
            grep -qzx "SLURM_CONF=$SLURM_CONF" "$environ" 2>/dev/null &&
            left+=" ${environ//[!0-9]/}"
    done
    [[ -z $left ]] || fail "job $1 left processes:$left ($(left=${left# }; ps -o pid=,args= -p "${left// /,}"))"
    if pgrep -f "ffmpeg.*$2/" >/dev/null; then
        fail "an encoder is still running: $(pgrep -af "ffmpeg.*$2/")"
    fi
}

cancelled_line='{"code":"RENDER_FAILED","message":"收到信号 15，渲染已中止，未发布","type":"error"}'

# A long render with an earlier file at its output path; prints the job id.
submit_long() { # name sbatch_options...
    local name=$1
    shift
    mkdir -p "$scratch/$name/out" "$scratch/$name/events"
    echo "earlier $name render" >"$scratch/$name/out/$name.mp4"
    cp "$scratch/$name/out/$name.mp4" "$scratch/$name/earlier.mp4"
    manifest "$scratch/$name/$name.json" "$name" "$media/long.mp4" 3600 "$scratch/$name/out/$name.mp4"
    TESKA_FFMPEG_BIN=$paced "$submit" --events "$scratch/$name/events" --worker "$worker" \
        "$scratch/$name/$name.json" -- "$@"
}

expect_stopped_render() { # name job state
    local name=$1 events=$scratch/$1/events/events_$2_0_0.jsonl
    expect_state "$2" "$3" 3:0
    expect_events "$events" 1 "$name" "$cancelled_line"
    expect_no_processes "$2" "$scratch/$name"
    expect_only "$scratch/$name/out" "$name.mp4"
    cmp "$scratch/$name/earlier.mp4" "$scratch/$name/out/$name.mp4" ||
        fail "$name: the file at the output path changed"
    say "OK: $name: $3, exit code 3, RENDER_FAILED signal 15, nothing left, earlier file intact"
}

# --- The time limit runs for a minute or more, so it goes first --------------------------
timeout_job=$(submit_long timeout --time=1)
say "job $timeout_job: a render with a time limit of 1 minute"
wait_file_line "$scratch/timeout/events/events_${timeout_job}_0_0.jsonl" '"stage":"render"' 60

# --- An array of 8 small renders ---------------------------------------------------------
mkdir -p "$scratch/array/manifests" "$scratch/array/out" "$scratch/array/events"
for i in 1 2 3 4 5 6 7 8; do
    manifest "$scratch/array/manifests/r$i.json" "r$i" "$media/short.mp4" 24 \
        "$scratch/array/out/r$i.mp4"
done
array=$("$submit" --events "$scratch/array/events" --worker "$worker" "$scratch/array/manifests")
say "job $array: an array of 8 renders"
wait_gone "$array" 120
for i in 1 2 3 4 5 6 7 8; do
    task=${array}_$((i - 1))
    expect_state "$task" COMPLETED 0:0
    expect_events "$scratch/array/events/events_${task}_0.jsonl" 1 "r$i" \
        "{\"frames\":24,\"frames_total\":24,\"output\":\"$scratch/array/out/r$i.mp4\",\"stage\":\"render\",\"type\":\"done\"}"
    expect_frames "$scratch/array/out/r$i.mp4" 24
done
expect_only "$scratch/array/out" r1.mp4 r2.mp4 r3.mp4 r4.mp4 r5.mp4 r6.mp4 r7.mp4 r8.mp4
say "OK: array $array: 8 tasks COMPLETED with exit code 0, 8 files of 24 frames"

# --- A requeued task is the next attempt ---------------------------------------------------
first_run=$scratch/array/events/events_${array}_0_0.jsonl
cp "$first_run" "$scratch/array/first-run.jsonl"
scontrol requeue "${array}_0"
say "job ${array}_0 requeued after it finished"

# --- scancel of a running render --------------------------------------------------------
cancel_job=$(submit_long cancel)
wait_file_line "$scratch/cancel/events/events_${cancel_job}_0_0.jsonl" '"stage":"render"' 60
scancel "$cancel_job"
wait_gone "$cancel_job" 60
expect_stopped_render cancel "$cancel_job" CANCELLED

# --- A missing source --------------------------------------------------------------------
mkdir -p "$scratch/missing/events"
manifest "$scratch/missing/missing.json" missing "$media/nowhere.mp4" 24 "$scratch/missing/out/m.mp4"
missing_job=$("$submit" --events "$scratch/missing/events" --worker "$worker" "$scratch/missing/missing.json")
wait_gone "$missing_job" 60
expect_state "$missing_job" FAILED 3:0
expect_events "$scratch/missing/events/events_${missing_job}_0_0.jsonl" 1 missing \
    '{"clip_id":"c1","code":"MISSING_SOURCE","message":"镜头 c1 源文件不存在","shot_id":"sh010","type":"error"}'
[[ ! -e $scratch/missing/out ]] || fail "a render with a missing source created $scratch/missing/out"
# Its CPU is free again: what the node has allocated is what the running jobs hold.
allocated=$(scontrol -o show node | tr ' ' '\n' | sed -n 's/^CPUAlloc=//p')
running=$(squeue -h -t R -o %C | awk '{ n += $1 } END { print n + 0 }')
[[ $allocated == "$running" ]] ||
    fail "the node has $allocated CPUs allocated, the running jobs hold $running"
say "OK: $missing_job: FAILED, exit code 3, MISSING_SOURCE, its CPU free again ($allocated allocated, all to running jobs)"

# --- One episode across the farm: its chunks as an array, then the join ------------------
episode_submit=$root/examples/slurm/submit-episode.sh
for tone in 330 550 770; do
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=24:duration=1 \
        -f lavfi -i sine=frequency=$tone:sample_rate=48000:duration=1 -c:v libx264 \
        -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$media/tone$tone.mp4"
done
episode_manifest() { # file render_id output clips...: each clip "source:frames"
    local file=$1 id=$2 output=$3 clips= n=0 total=0 spec
    shift 3
    for spec in "$@"; do
        clips+="${clips:+,}{\"clip_id\": \"c$n\", \"source\": \"${spec%:*}\", \"source_frames\": [0, ${spec##*:}]}"
        n=$((n + 1))
        total=$((total + ${spec##*:}))
    done
    cat >"$file" <<EOF
{"protocol": 1, "render_id": "$id", "profile": {"width": 320, "height": 240, "fps": [24, 1]},
 "clips": [$clips], "expected_frames": $total, "output": "$output"}
EOF
}
episode() { # name clips...: submits the episode in chunks of 2 clips; prints the join's id
    local name=$1
    shift
    mkdir -p "$scratch/$name/events"
    episode_manifest "$scratch/$name/$name.json" "$name" "$scratch/$name/out/$name.mp4" "$@"
    TESKA_FFMPEG_BIN=${EPISODE_FFMPEG:-ffmpeg} "$episode_submit" --events "$scratch/$name/events" \
        --worker "$worker" --chunk-clips 2 "$scratch/$name/$name.json"
}
array_of() { # join events_dir: the chunk array the join waits for, from the note its chunks read
    grep -lx "$1" "$2"/episode_*.join | sed 's/.*episode_\([0-9]*\)\.join/\1/'
}
frame_times() { ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 "$1"; }
decoded_sound() { ffmpeg -v error -i "$1" -map 0:a -f f32le - | md5sum; }
expect_no_parts() { # name: no parts directory, no temporary file, no encoder
    local left
    left=$(find "$scratch/$1" -name '*.parts-*' -o -name '*.tmp-*')
    [[ -z $left ]] || fail "$1: left behind: $left"
    if pgrep -f "ffmpeg.*$scratch/$1/" >/dev/null; then
        fail "$1: an encoder is still running: $(pgrep -af "ffmpeg.*$scratch/$1/")"
    fi
}

t330=$media/tone330.mp4 t550=$media/tone550.mp4 t770=$media/tone770.mp4 long=$media/long.mp4
whole_join=$(episode whole "$t330:24" "$t550:20" "$t770:24" "$t330:17" "$t550:24" "$t770:24" \
    "$t330:22" "$t550:24" "$t770:13" "$t330:24" "$t550:24")
echo "not media" >"$media/broken.mp4"
broken_join=$(episode broken "$t330:24" "$t550:24" "$t770:24" "$t330:24" "$media/broken.mp4:24" \
    "$t550:24")
# Chunk 0 lasts about 30 s, read at the source's pace; the others are short.
requeue_join=$(EPISODE_FFMPEG=$paced episode requeue "$long:720" "$long:720" "$t330:24" \
    "$t550:24" "$t770:24" "$t330:24")
say "episodes: join $whole_join (11 clips), $broken_join (a broken source in chunk 2)," \
    "$requeue_join (chunks requeued)"

# A chunk requeued while it renders runs again; one requeued after it finished keeps its parts.
requeue_array=$(array_of "$requeue_join" "$scratch/requeue/events")
wait_file_line "$scratch/requeue/events/events_${requeue_array}_1_0.jsonl" '"type":"done"' 120
wait_file_line "$scratch/requeue/events/events_${requeue_array}_0_0.jsonl" '"stage":"render"' 60
scontrol requeue "${requeue_array}_0"
scontrol requeue "${requeue_array}_1"
say "chunk tasks ${requeue_array}_0 (rendering) and ${requeue_array}_1 (done) requeued"

# scancel of the array, and of the join, while chunks render; chunk 0 is done by then.
for how in array join; do
    name=cancel-$how
    join=$(EPISODE_FFMPEG=$paced episode "$name" "$t330:12" "$t550:12" "$long:240" "$long:240" \
        "$long:240" "$long:240")
    chunks=$(array_of "$join" "$scratch/$name/events")
    wait_file_line "$scratch/$name/events/events_${chunks}_0_0.jsonl" '"type":"done"' 120
    wait_file_line "$scratch/$name/events/events_${chunks}_1_0.jsonl" '"stage":"render"' 120
    [[ -d $scratch/$name/out/$name.mp4.parts-$name ]] || fail "$name: no parts directory"
    if [[ $how == array ]]; then scancel "$chunks"; else scancel "$join"; fi
    wait_gone "$chunks" 60
    wait_gone "$join" 60
    wait_gone "$((join + 1))" 60
    expect_state "$join" CANCELLED 0:0
    expect_state "${chunks}_1" CANCELLED 3:0
    expect_events "$scratch/$name/events/events_${chunks}_1_0.jsonl" 1 "$name" "$cancelled_line"
    expect_state "$((join + 1))" COMPLETED 0:0
    expect_events "$scratch/$name/events/events_$((join + 1))_0.jsonl" 1 "$name" \
        '{"parts_removed":3,"stage":"render","type":"done"}'
    expect_no_parts "$name"
    [[ ! -e $scratch/$name/out/$name.mp4 ]] || fail "$name: an output was published"
    say "OK: scancel of the $how: the chunks stopped, the join CANCELLED, chunk 0's 3 kept files removed"
done

# The joins take a whole node: they start once the time-limited render is gone.
wait_gone "$whole_join" 240
whole_array=$(array_of "$whole_join" "$scratch/whole/events")
expect_state "$whole_join" COMPLETED 0:0
for k in 0 1 2 3 4 5; do expect_state "${whole_array}_$k" COMPLETED 0:0; done
expect_events "$scratch/whole/events/events_${whole_join}_0.jsonl" 1 whole \
    "{\"frames\":240,\"frames_total\":240,\"output\":\"$scratch/whole/out/whole.mp4\",\"stage\":\"render\",\"type\":\"done\"}"
expect_only "$scratch/whole/out" whole.mp4
# The same manifest rendered by one worker on this machine, in chunks of 2.
mkdir -p "$scratch/one"
sed "s|$scratch/whole/out/whole.mp4|$scratch/one/one.mp4|" "$scratch/whole/whole.json" \
    >"$scratch/one/one.json"
TESKA_CHUNK_CLIPS=2 "$worker" <"$scratch/one/one.json" >"$scratch/one/events.jsonl" ||
    fail "the one-node render failed: $(tail -n 1 "$scratch/one/events.jsonl")"
expect_frames "$scratch/whole/out/whole.mp4" 240
[[ $(frame_times "$scratch/whole/out/whole.mp4") == "$(frame_times "$scratch/one/one.mp4")" ]] ||
    fail "the episode's frame times differ from the one-node render's"
[[ $(decoded_sound "$scratch/whole/out/whole.mp4") == "$(decoded_sound "$scratch/one/one.mp4")" ]] ||
    fail "the episode's decoded sound differs from the one-node render's"
say "OK: episode through array $whole_array (6 chunks) and join $whole_join: 240 frames," \
    "frame times and decoded sound identical to the one-node chunked render"

wait_gone "$broken_join" 120
broken_array=$(array_of "$broken_join" "$scratch/broken/events")
expect_state "${broken_array}_2" FAILED 3:0
expect_state "$broken_join" FAILED 3:0
expect_events "$scratch/broken/events/events_${broken_join}_0.jsonl" 1 broken \
    '{"code":"RENDER_FAILED","message":"第 2 段失败（RENDER_FAILED：ffmpeg 退出码 Some(1)），未发布","type":"error"}'
wait_gone "$((broken_join + 1))" 60
expect_no_parts broken
[[ ! -e $scratch/broken/out/broken.mp4 ]] || fail "broken: an output was published"
say "OK: a failed chunk: its task FAILED, the join FAILED naming chunk 2, no part left"

wait_gone "$requeue_join" 240
expect_state "$requeue_join" COMPLETED 0:0
expect_events "$scratch/requeue/events/events_${requeue_array}_0_0.jsonl" 1 requeue "$cancelled_line"
expect_events "$scratch/requeue/events/events_${requeue_array}_0_1.jsonl" 2 requeue \
    '{"chunk":0,"frames":1440,"frames_total":1440,"reused":false,"stage":"render","type":"done"}'
expect_events "$scratch/requeue/events/events_${requeue_array}_1_1.jsonl" 2 requeue \
    '{"chunk":1,"frames":48,"frames_total":48,"reused":true,"stage":"render","type":"done"}'
[[ ! -e $scratch/requeue/events/events_${requeue_array}_2_1.jsonl ]] ||
    fail "chunk task ${requeue_array}_2 ran twice"
expect_events "$scratch/requeue/events/events_${requeue_join}_0.jsonl" 1 requeue \
    "{\"frames\":1536,\"frames_total\":1536,\"output\":\"$scratch/requeue/out/requeue.mp4\",\"stage\":\"render\",\"type\":\"done\"}"
expect_frames "$scratch/requeue/out/requeue.mp4" 1536
expect_only "$scratch/requeue/out" requeue.mp4
say "OK: requeued chunks: the rendering one ran again as attempt 2, the finished one kept its" \
    "parts (reused), the join published 1536 frames"

# --- The requeued task ---------------------------------------------------------------------
wait_gone "${array}_0" 60
expect_state "${array}_0" COMPLETED 0:0
expect_events "$scratch/array/events/events_${array}_0_1.jsonl" 2 r1 \
    "{\"frames\":24,\"frames_total\":24,\"output\":\"$scratch/array/out/r1.mp4\",\"stage\":\"render\",\"type\":\"done\"}"
cmp "$scratch/array/first-run.jsonl" "$first_run" || fail "the first run's events changed"
runs=$(grep -c '^done: ' "$scratch/array/events/task_${array}_0.log")
[[ $runs == 2 ]] || fail "task_${array}_0.log records $runs runs, expected 2"
say "OK: ${array}_0 requeued: attempt 2 in events_${array}_0_1.jsonl, the first run's record intact"

# --- The time limit ----------------------------------------------------------------------
wait_gone "$timeout_job" 150
expect_stopped_render timeout "$timeout_job" TIMEOUT

say "all checks passed"
