#!/bin/bash
# A single-node Slurm cluster of its own, for checks and benchmarks on this machine.
#
#   slurm-cluster.sh start DIR   start munged, slurmctld and slurmd under DIR, wait until
#                                the node is idle, print SLURM_CONF=DIR/slurm.conf
#   slurm-cluster.sh stop DIR    cancel the cluster's jobs, then stop exactly the daemons
#                                that `start` recorded in DIR/run/*.pid
#
# DIR is a new, empty directory (mktemp -d). Everything lives in it: the munge key (root,
# 0400) and socket, the configuration, the state, the logs and the pid files. The daemons
# listen on 127.0.0.1 only, on the ports in SLURM_CLUSTER_CTLD_PORT and
# SLURM_CLUSTER_SLURMD_PORT, or on free ones found at start, so that two clusters (two
# checks, or a check and CI) can run side by side. Needs root, slurm-wlm and munge.
# `start` exits with 77 when no cgroup file system is mounted (slurmd needs one) and with
# 1 on any other failure, after stopping what it had started.
set -euo pipefail

CLUSTER_NAME=teskacheck
# The worker gives a stuck encoder 5 s after SIGTERM before it kills it; Slurm must
# wait longer than that before its SIGKILL, or the worker dies before it has cleaned up.
KILL_WAIT=15
# Also how long a requeued job waits before it may start again (the default is 120 s).
CRED_EXPIRE=10

say() { echo "slurm-cluster: $*"; }
fail() {
    echo "slurm-cluster: FAILED: $*" >&2
    exit 1
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The pid in DIR/run/NAME.pid if that process is still the daemon started there (its
# command line names DIR), so a pid reused by another process is never signalled.
daemon_pid() {
    local file=$dir/run/$1.pid pid
    [[ -f $file ]] || return 1
    pid=$(tr -dc 0-9 <"$file")
    [[ -n $pid && -r /proc/$pid/cmdline ]] || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$dir/" || return 1
    echo "$pid"
}

wait_for() { # seconds command...: polls the command every 0.2 s until it succeeds
    local tries=$(($1 * 5))
    shift
    until "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [[ $tries -gt 0 ]] || return 1
        sleep 0.2
    done
}

node_idle() {
    [[ $(sinfo -h -n "$node" -o %T 2>/dev/null) == idle ]]
}

no_jobs() {
    [[ -z $(squeue -h -o %i 2>/dev/null) ]]
}

# Pids of the processes of this cluster's jobs: their environment holds a job id and this
# cluster's SLURM_CONF (the check exports it, and sbatch passes the environment on).
job_processes() {
    local environ pid
    for environ in /proc/[0-9]*/environ; do
        if ! grep -qzx "SLURM_CONF=$dir/slurm.conf" "$environ" 2>/dev/null ||
            ! grep -qzx 'SLURM_JOB_ID=[0-9]*' "$environ" 2>/dev/null; then
            continue
        fi
        pid=${environ#/proc/}
        echo "${pid%/environ}"
    done
}

show_logs() {
    local log
    for log in "$dir"/log/*.log; do
        [[ -f $log ]] || continue
        echo "---- $log (last 15 lines)" >&2
        tail -n 15 "$log" >&2
    done
}

stop() {
    export SLURM_CONF=$dir/slurm.conf
    if daemon_pid slurmctld >/dev/null && [[ -n $(squeue -h -o %i 2>/dev/null) ]]; then
        say "cancelling the jobs still in the cluster: $(squeue -h -o %i | tr '\n' ' ')"
        # shellcheck disable=SC2046
        scancel $(squeue -h -o %i) 2>/dev/null || true
        wait_for $((KILL_WAIT + 20)) no_jobs ||
            say "jobs still listed after $((KILL_WAIT + 20)) s: $(squeue -h -o '%i %T' | tr '\n' ' ')"
    fi
    local name pid n status=0
    for name in slurmd slurmctld munged; do
        if ! pid=$(daemon_pid "$name"); then
            [[ -f $dir/run/$name.pid ]] && say "$name (pid file $dir/run/$name.pid) had already ended"
            continue
        fi
        kill -TERM "$pid" 2>/dev/null || true
        for ((n = 0; n < 50; n++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.2
        done
        if kill -0 "$pid" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
            say "stopped $name (pid $pid) with SIGKILL: it ignored SIGTERM for 10 s"
        else
            say "stopped $name (pid $pid)"
        fi
    done
    local left
    left=$(job_processes)
    if [[ -n $left ]]; then
        say "processes of the cluster's jobs still running, killed: ${left//$'\n'/ }"
        # shellcheck disable=SC2086
        kill -KILL $left 2>/dev/null || true
        status=1
    fi
    return $status
}

start() {
    [[ $(id -u) -eq 0 ]] || fail "needs root (slurmd starts jobs as their users)"
    local tool
    for tool in munged munge slurmctld slurmd sbatch squeue sinfo scontrol scancel python3; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (slurm-wlm, munge)"
    done
    if ! awk '$3 == "cgroup" || $3 == "cgroup2" { found = 1 } END { exit !found }' /proc/mounts
    then
        echo "slurm-cluster: no cgroup file system is mounted, and slurmd needs one" >&2
        exit 77
    fi
    [[ -d $dir && -z $(ls -A "$dir") ]] || fail "$dir is not an empty directory"
    # Stop whatever was started if anything below fails.
    trap 'status=$?; if [[ $status -ne 0 ]]; then show_logs; stop || true; fi' EXIT

    # munged insists that everyone can reach its socket, and that only root can read the key.
    chmod 0755 "$dir"
    mkdir -m 0700 "$dir/munge" "$dir/state" "$dir/spool"
    mkdir -m 0755 "$dir/socket" "$dir/run" "$dir/log"
    (umask 0377 && head -c 1024 /dev/urandom >"$dir/munge/munge.key")
    chown root:root "$dir/munge/munge.key"
    munged --socket="$dir/socket/munge.socket" --key-file="$dir/munge/munge.key" \
        --pid-file="$dir/run/munged.pid" --log-file="$dir/log/munged.log" \
        --seed-file="$dir/munge/munged.seed" ||
        fail "munged did not start"
    wait_for 10 daemon_pid munged || fail "munged wrote no pid file"
    munge -S "$dir/socket/munge.socket" -n </dev/null | unmunge -S "$dir/socket/munge.socket" >/dev/null ||
        fail "munged does not answer on $dir/socket/munge.socket"

    local ctld_port=${SLURM_CLUSTER_CTLD_PORT:-$(free_port)}
    local slurmd_port=${SLURM_CLUSTER_SLURMD_PORT:-$(free_port)}
    # The node as slurmd sees it (CPUs, sockets, cores, threads), so it is not drained
    # for a mismatch; memory is left out, it is not scheduled here.
    local hardware
    hardware=$(slurmd -C | head -1 | tr ' ' '\n' |
        grep -E '^(CPUs|Boards|SocketsPerBoard|CoresPerSocket|ThreadsPerCore)=' | tr '\n' ' ')
    [[ $hardware == *CPUs=* ]] || fail "slurmd -C did not describe this node"
    node=$(uname -n)
    node=${node%%.*}
    cat >"$dir/slurm.conf" <<EOF
# A single-node cluster, written by scripts/slurm-cluster.sh.
ClusterName=$CLUSTER_NAME
SlurmctldHost=$node(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/socket/munge.socket,cred_expire=$CRED_EXPIRE
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
TaskPlugin=task/affinity
ProctrackType=proctrack/linuxproc
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/backfill
ReturnToService=2
KillWait=$KILL_WAIT
MinJobAge=600
NodeName=$node NodeAddr=127.0.0.1 ${hardware}State=UNKNOWN
PartitionName=render Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
    export SLURM_CONF=$dir/slurm.conf
    slurmctld -f "$SLURM_CONF" || fail "slurmctld did not start"
    wait_for 20 daemon_pid slurmctld || fail "slurmctld wrote no pid file"
    slurmd -f "$SLURM_CONF" || fail "slurmd did not start"
    wait_for 20 daemon_pid slurmd || fail "slurmd wrote no pid file"
    wait_for 60 node_idle ||
        fail "node $node is not idle after 60 s: $(sinfo -h -n "$node" -o '%T %E' 2>&1)"
    say "node $node idle: slurmctld on 127.0.0.1:$ctld_port, slurmd on 127.0.0.1:$slurmd_port" \
        "(pids $(daemon_pid munged) munged, $(daemon_pid slurmctld) slurmctld, $(daemon_pid slurmd) slurmd)"
    trap - EXIT
    echo "SLURM_CONF=$SLURM_CONF"
}

if [[ $# -ne 2 || ($1 != start && $1 != stop) ]]; then
    echo "usage: slurm-cluster.sh start|stop DIR" >&2
    exit 2
fi
dir=$(cd "$2" && pwd)
node=
"$1"
