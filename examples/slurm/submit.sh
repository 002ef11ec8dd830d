#!/bin/bash
# Submits one Slurm job array that renders each manifest once, one CPU per task, and
# prints the array's job id.
#
#   submit.sh [--events DIR] [--worker PATH] [--max-running N] MANIFEST|DIR... [-- SBATCH_OPTION...]
#
# A DIR stands for the *.json files directly in it, in name order. Each task runs
# render-task.sbatch: the example host renders the manifest and writes its events to
# DIR/events_<job>_<restart>.jsonl and its progress to DIR/task_<job>.log, where DIR is
# --events (default: the current directory). --worker sets TESKA_MEDIA for the tasks;
# --max-running caps how many tasks run at once. Options after -- go to sbatch as they
# are (--time=30, --partition=render, ...). The manifests, the events directory, this
# checkout and the outputs must be on storage that every node sees at the same path.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage="usage: submit.sh [--events DIR] [--worker PATH] [--max-running N] MANIFEST|DIR... [-- SBATCH_OPTION...]"
fail() {
    echo "submit.sh: $*" >&2
    exit 2
}

events=$PWD
worker=
throttle=
inputs=()
while [[ $# -gt 0 ]]; do
    case $1 in
    --events) [[ $# -ge 2 ]] || fail "--events needs a directory"; events=$2; shift 2 ;;
    --worker) [[ $# -ge 2 ]] || fail "--worker needs a path"; worker=$2; shift 2 ;;
    --max-running)
        [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || fail "--max-running needs a number from 1 up"
        throttle=%$2
        shift 2
        ;;
    --) shift; break ;;
    -h | --help) echo "$usage"; exit 0 ;;
    -*) fail "unknown option $1 (sbatch options go after --)" ;;
    *) inputs+=("$1"); shift ;;
    esac
done
[[ ${#inputs[@]} -gt 0 ]] || fail "no manifests given; $usage"

manifests=()
for input in "${inputs[@]}"; do
    if [[ -d $input ]]; then
        found=("$input"/*.json)
        [[ -e ${found[0]} ]] || fail "no *.json in $input"
        manifests+=("${found[@]}")
    elif [[ -f $input ]]; then
        manifests+=("$input")
    else
        fail "no such manifest or directory: $input"
    fi
done

mkdir -p "$events"
events=$(cd "$events" && pwd)
paths=()
for manifest in "${manifests[@]}"; do
    # $(...) drops trailing line feeds, which would name another file: keep them
    # behind a mark, so that every line feed is seen and refused.
    path=$(realpath -- "$manifest" && echo .)
    path=${path%.}
    path=${path%$'\n'}
    [[ $path != *$'\n'* ]] || fail "a manifest path with a line feed cannot be listed: $path"
    paths+=("$path")
done
# The list the tasks read their manifest from, one absolute path a line; a new file,
# so that an array still running keeps its own.
list=$(mktemp "$events/manifests_XXXXXX.txt")
printf '%s\n' "${paths[@]}" >"$list"

TESKA_HOST=$(dirname "$here")/host.py
export TESKA_HOST
if [[ -n $worker ]]; then
    TESKA_MEDIA=$(realpath -- "$worker")
    export TESKA_MEDIA
fi
id=$(sbatch --parsable --export=ALL --array="0-$((${#manifests[@]} - 1))$throttle" \
    --output="$events/task_%A_%a.log" "$@" "$here/render-task.sbatch" "$list" "$events")
echo "${id%%;*}"
