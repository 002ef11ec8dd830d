#!/bin/bash
# One job of an episode rendered across the farm; submit-episode.sh submits them:
#
#   episode-task.sbatch chunk MANIFEST EVENTS_DIR        task N of the array renders chunk N
#   episode-task.sbatch join MANIFEST EVENTS_DIR         joins every chunk's parts into the output
#   episode-task.sbatch clean MANIFEST EVENTS_DIR ARRAY  after a join that did not end in "done"
#
# Each runs the example host with the worker's --chunk step. Its events go to
# EVENTS_DIR/events_<job>_<restart>.jsonl (<job> is 812_3 for task 3 of array 812, the
# job id otherwise; <restart> is SLURM_RESTART_COUNT), so a requeued job writes a new
# file, and it renders as attempt restart + 1. TESKA_HOST must name examples/host.py
# (Slurm runs a copy of this script from its spool directory); TESKA_MEDIA, when set,
# names the worker.
#SBATCH --job-name=teska-episode
#SBATCH --requeue
#SBATCH --open-mode=append
set -euo pipefail

usage="usage: episode-task.sbatch chunk|join|clean MANIFEST EVENTS_DIR [ARRAY_JOB]"
if [[ $# -lt 3 ]]; then
    echo "$usage" >&2
    exit 2
fi
role=$1
manifest=$2
events=$3
host=${TESKA_HOST:-}
if [[ -z $host ]]; then
    echo "episode-task: TESKA_HOST is not set (the path of examples/host.py)" >&2
    exit 2
fi
restart=${SLURM_RESTART_COUNT:-0}
attempt=$((restart + 1))

case $role in
join)
    # exec, as in render-task.sbatch: the host is the batch step, Slurm's signals reach
    # it and the worker's status is the job's.
    exec python3 "$host" --chunk join --attempt "$attempt" \
        --events "$events/events_${SLURM_JOB_ID:-local}_${restart}.jsonl" "$manifest"
    ;;
clean)
    if [[ $# -ne 4 ]]; then
        echo "$usage" >&2
        exit 2
    fi
    array=$4
    # The join was cancelled or failed: no chunk is of use any more. Its parts go only
    # once no chunk task runs, so that none writes into the directory being emptied.
    scancel "$array" 2>/dev/null || true
    while [[ -n $(squeue -h -j "$array" -o %i 2>/dev/null) ]]; do sleep 2; done
    exec python3 "$host" --chunk drop --attempt "$attempt" \
        --events "$events/events_${SLURM_JOB_ID:-local}_${restart}.jsonl" "$manifest"
    ;;
chunk) ;;
*)
    echo "$usage" >&2
    exit 2
    ;;
esac

task=${SLURM_ARRAY_TASK_ID:-}
array=${SLURM_ARRAY_JOB_ID:-}
if [[ -z $task || -z $array ]]; then
    echo "episode-task: a chunk runs as a task of a job array" >&2
    exit 2
fi

# This script stays the batch step, to act on how the chunk ended, so it passes on the
# signals that stop a job (scancel, the time limit, a requeue) instead of dying of them;
# Slurm signals the host and the worker directly as well.
pid=
signalled=
forward() {
    signalled=$1
    if [[ -n $pid ]]; then kill -s "$1" "$pid" 2>/dev/null || true; fi
}
trap 'forward TERM' TERM
trap 'forward INT' INT
trap 'forward HUP' HUP

python3 "$host" --chunk "$task" --attempt "$attempt" \
    --events "$events/events_${array}_${task}_${restart}.jsonl" "$manifest" &
pid=$!
status=0
while :; do
    status=0
    wait "$pid" || status=$?
    # A trapped signal ends the wait early, with the host still running.
    if [[ $status -gt 128 ]] && kill -0 "$pid" 2>/dev/null; then continue; fi
    break
done
if [[ $status -gt 128 && -n $signalled ]]; then
    # The host ended just as the signal came: its own status, if the shell still has it.
    again=0
    wait "$pid" 2>/dev/null || again=$?
    if [[ $again -ne 127 ]]; then status=$again; fi
fi

# A chunk that failed on its own (not one that was stopped: that one is cancelled, timed
# out or requeued, and Slurm knows) fails the episode: the join is let run as soon as
# every task has ended, to report the chunk, and the other chunks are stopped.
if [[ $status -ne 0 && -z $signalled ]]; then
    join_file=$events/episode_${array}.join
    if [[ -f $join_file && ! -L $join_file ]]; then
        join=$(<"$join_file")
        scontrol update JobId="$join" Dependency="afterany:$array" || true
    fi
    others=$(squeue -h -r -j "$array" -o %i 2>/dev/null) || true
    for other in $others; do
        if [[ $other != "${array}_${task}" ]]; then scancel "$other" 2>/dev/null || true; fi
    done
fi
exit "$status"
