#!/bin/bash
# One task of a render array: task N renders line N+1 of MANIFEST_LIST through the
# example host. Its events go to EVENTS_DIR/events_<job>_<restart>.jsonl, its progress
# lines to the task's log. submit.sh submits it; by hand:
#
#   TESKA_HOST=/path/to/examples/host.py sbatch --array=0-9 render-task.sbatch LIST DIR
#
# <job> is the task's Slurm name (812_3 for task 3 of array 812, the job id otherwise)
# and <restart> is SLURM_RESTART_COUNT (0 for the first run), so a requeued task writes
# a new file and never touches the record of the run before; it renders as attempt
# restart + 1. TESKA_HOST must be set: Slurm runs a copy of this script from its spool
# directory, so the checkout cannot be found from here. TESKA_MEDIA, when set, names the
# worker (the host's default otherwise).
# The host is built on the host kit (python/ of the same checkout, which it imports from
# there), so a node needs Python's standard library and nothing installed.
#SBATCH --job-name=teska-render
#SBATCH --cpus-per-task=1
#SBATCH --requeue
#SBATCH --open-mode=append
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: render-task.sbatch MANIFEST_LIST EVENTS_DIR" >&2
    exit 2
fi
list=$1
events=$2
host=${TESKA_HOST:-}
if [[ -z $host ]]; then
    echo "render-task: TESKA_HOST is not set (the path of examples/host.py)" >&2
    exit 2
fi
task=${SLURM_ARRAY_TASK_ID:-0}
manifest=$(sed -n "$((task + 1))p" "$list")
if [[ -z $manifest ]]; then
    echo "render-task: $list has no line $((task + 1))" >&2
    exit 2
fi
restart=${SLURM_RESTART_COUNT:-0}
if [[ -n ${SLURM_ARRAY_JOB_ID:-} ]]; then
    job=${SLURM_ARRAY_JOB_ID}_$task
else
    job=${SLURM_JOB_ID:-local}
fi

# exec, so that the host is the batch step itself: Slurm's signals (scancel, the time
# limit) reach it, it passes them on to the worker, and the worker's status (3 for a
# cancelled render) becomes the job's exit code. A shell left in between would die of
# the signal at once, the job would count as ended and its CPU as free, and the render
# would go on where Slurm no longer sees it.
exec python3 "$host" --attempt $((restart + 1)) \
    --events "$events/events_${job}_${restart}.jsonl" "$manifest"
