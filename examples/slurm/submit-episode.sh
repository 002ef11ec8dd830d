#!/bin/bash
# Submits one long render as farm jobs and prints the join's job id:
#
#   submit-episode.sh [--events DIR] [--worker PATH] [--chunk-clips N] MANIFEST [-- SBATCH_OPTION...]
#
# The worker cuts the timeline into chunks as its one-node chunked render does
# (--chunk-clips sets TESKA_CHUNK_CLIPS for every step, else the profile's default). The
# chunks are one job array, one task per chunk with the CPUs one chunk gets on one node;
# the join is a job that starts once every task succeeded (afterok) and holds a whole
# node, for it counts every frame of the result; a third job removes the parts if the
# join is cancelled or fails. Each runs episode-task.sbatch; events go to
# DIR/events_<job>_<restart>.jsonl (the join's holds the render's terminal event), logs
# to DIR/task_<job>.log, where DIR is --events (default: the current directory).
# Options after -- go to every sbatch call as they are (--time=30, --partition=render).
# The manifest, its sources, its output's directory, the events directory and this
# checkout must be on storage that every node sees at the same path.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage="usage: submit-episode.sh [--events DIR] [--worker PATH] [--chunk-clips N] MANIFEST [-- SBATCH_OPTION...]"
fail() {
    echo "submit-episode.sh: $*" >&2
    exit 2
}

events=$PWD
worker=
manifest=
while [[ $# -gt 0 ]]; do
    case $1 in
    --events) [[ $# -ge 2 ]] || fail "--events needs a directory"; events=$2; shift 2 ;;
    --worker) [[ $# -ge 2 ]] || fail "--worker needs a path"; worker=$2; shift 2 ;;
    --chunk-clips)
        [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || fail "--chunk-clips needs a number from 1 up"
        TESKA_CHUNK_CLIPS=$2
        export TESKA_CHUNK_CLIPS
        shift 2
        ;;
    --) shift; break ;;
    -h | --help) echo "$usage"; exit 0 ;;
    -*) fail "unknown option $1 (sbatch options go after --)" ;;
    *)
        [[ -z $manifest ]] || fail "one manifest only; $usage"
        manifest=$1
        shift
        ;;
    esac
done
[[ -n $manifest ]] || fail "no manifest given; $usage"
[[ $manifest != *$'\n'* ]] || fail "a manifest path with a line feed is not taken"
[[ -f $manifest ]] || fail "no such manifest: $manifest"
manifest=$(realpath -- "$manifest")

TESKA_HOST=$(dirname "$here")/host.py
export TESKA_HOST
if [[ -n $worker ]]; then
    TESKA_MEDIA=$(realpath -- "$worker")
    export TESKA_MEDIA
fi
# The worker the tasks will run, as the host picks it.
planner=${TESKA_MEDIA:-}
if [[ -z $planner ]]; then
    planner=$(dirname "$(dirname "$here")")/build/teska-media
    [[ -x $planner ]] || planner=teska-media
fi

# How the worker cuts the timeline: its last line is "validated" with the chunk count.
plan=$("$planner" --chunk plan <"$manifest" | tail -n 1) || true
read -r chunks cpus clips < <(python3 -c '
import json, sys
try:
    event = json.loads(sys.argv[1])
except ValueError:
    event = {}
if event.get("type") == "validated" and "chunks" in event:
    print(event["chunks"], event["cpus_per_chunk"], event["chunk_clips"])
else:
    print("- - -")
' "$plan")
if [[ $chunks == - ]]; then
    fail "the worker did not plan $manifest: ${plan:-no output}"
fi
# Every task cuts the timeline as the plan did, whatever its node's environment says.
TESKA_CHUNK_CLIPS=$clips
export TESKA_CHUNK_CLIPS

mkdir -p "$events"
events=$(cd "$events" && pwd)
sbatch_id() {
    local id
    id=$(sbatch --parsable --export=ALL "$@")
    echo "${id%%;*}"
}

# The array is held until the join exists and its id is where a failing chunk looks.
array=$(sbatch_id --hold --array="0-$((chunks - 1))" --cpus-per-task="$cpus" \
    --job-name=teska-chunk --output="$events/task_%A_%a.log" "$@" \
    "$here/episode-task.sbatch" chunk "$manifest" "$events")
cleanup_array() { scancel "$array" 2>/dev/null || true; }
trap cleanup_array ERR
join=$(sbatch_id --dependency="afterok:$array" --kill-on-invalid-dep=yes --exclusive \
    --job-name=teska-join --output="$events/task_%j.log" "$@" \
    "$here/episode-task.sbatch" join "$manifest" "$events")
trap 'cleanup_array; scancel "$join" 2>/dev/null || true' ERR
sbatch_id --dependency="afternotok:$join" --kill-on-invalid-dep=yes --cpus-per-task=1 \
    --job-name=teska-clean --output="$events/task_%j.log" "$@" \
    "$here/episode-task.sbatch" clean "$manifest" "$events" "$array" >/dev/null
note=$(mktemp "$events/.episode_XXXXXX")
echo "$join" >"$note"
mv -T -- "$note" "$events/episode_${array}.join"
scontrol release "$array"
trap - ERR
echo "$join"
