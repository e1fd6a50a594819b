#!/usr/bin/env bash
# carve.sh INPUT... -o BASE [--tasks N] [--shard-size SIZE] [--cpus-per-task C] [-- SBATCH_OPTION...]
# Carves INPUTs on a Slurm cluster into BASE/Images/, with exactly the output of
# `picsifter scan` on one machine: runs `picsifter plan` here, submits an array job whose element
# K runs `picsifter shard BASE K`, and a job that runs `picsifter commit BASE` once every element
# has succeeded. BASE, the INPUTs and the picsifter binary must lie on storage every node reaches
# under the same paths. SBATCH_OPTIONs go to both submissions (--partition, --account, --time).
#
# The binary: $PICSIFTER, else picsifter on PATH, else build/release/cli/picsifter or
# build/carve/cli/picsifter of this checkout. Logs: BASE/picsifter-cluster/logs/.
# Prints the job ids as "array job: ID" and "commit job: ID", and how to follow them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

usage() {
  sed -n '2,3p' "$0" >&2
  exit 2
}

inputs=()
base=""
tasks=""
shard_size=""
cpus=1
sbatch_extra=()
while [ $# -gt 0 ]; do
  case $1 in
    -o | --output) [ $# -ge 2 ] || usage; base=$2; shift 2 ;;
    --tasks) [ $# -ge 2 ] || usage; tasks=$2; shift 2 ;;
    --shard-size) [ $# -ge 2 ] || usage; shard_size=$2; shift 2 ;;
    --cpus-per-task) [ $# -ge 2 ] || usage; cpus=$2; shift 2 ;;
    --) shift; sbatch_extra=("$@"); break ;;
    -h | --help) usage ;;
    *) inputs+=("$1"); shift ;;
  esac
done
[ ${#inputs[@]} -gt 0 ] && [ -n "$base" ] || usage
[[ $cpus =~ ^[1-9][0-9]*$ ]] || { echo "carve.sh: --cpus-per-task takes a number" >&2; exit 2; }

picsifter=${PICSIFTER:-}
if [ -z "$picsifter" ]; then
  for candidate in "$(command -v picsifter || true)" "$root/build/release/cli/picsifter" \
    "$root/build/carve/cli/picsifter"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      picsifter=$candidate
      break
    fi
  done
fi
if [ -z "$picsifter" ] || [ ! -x "$picsifter" ]; then
  echo "carve.sh: no picsifter binary (set PICSIFTER, or build with scripts/build.sh)" >&2
  exit 1
fi
picsifter=$(cd "$(dirname "$picsifter")" && pwd)/$(basename "$picsifter")
command -v sbatch >/dev/null || { echo "carve.sh: sbatch not found: is this a Slurm host?" >&2; exit 1; }

mkdir -p "$base"
base=$(cd "$base" && pwd)
plan_args=(plan "${inputs[@]}" -o "$base")
[ -n "$tasks" ] && plan_args+=(--tasks "$tasks")
[ -n "$shard_size" ] && plan_args+=(--shard-size "$shard_size")
plan_out=$("$picsifter" "${plan_args[@]}")
echo "$plan_out"
count=$(sed -n 's/^tasks: //p' <<<"$plan_out")
[[ $count =~ ^[1-9][0-9]*$ ]] || { echo "carve.sh: plan printed no task count" >&2; exit 1; }

logs="$base/picsifter-cluster/logs"
mkdir -p "$logs"
# The job scripts, with every path quoted for the shell that runs them on the node.
shard_script="#!/bin/bash
exec $(printf '%q ' "$picsifter" shard "$base")\"\$SLURM_ARRAY_TASK_ID\" -q -j $cpus"
commit_script="#!/bin/bash
exec $(printf '%q ' "$picsifter" commit "$base")"

array=$(sbatch --parsable --job-name=picsifter-shard --array="0-$((count - 1))" \
  --cpus-per-task="$cpus" --chdir="$PWD" --output="$logs/shard-%A_%a.out" \
  "${sbatch_extra[@]}" <<<"$shard_script")
array=${array%%;*}
commit=$(sbatch --parsable --job-name=picsifter-commit --dependency="afterok:$array" \
  --kill-on-invalid-dep=yes --chdir="$PWD" --output="$logs/commit-%j.out" \
  "${sbatch_extra[@]}" <<<"$commit_script")
commit=${commit%%;*}

cat <<EOF
array job: $array
commit job: $commit
Tasks 0-$((count - 1)) run as the elements of job $array; job $commit commits once all have
succeeded (if one fails it is cancelled: run that task again, then the commit yourself).
  follow:  squeue -j $array,$commit
           sacct -j $array,$commit --format=JobID,JobName,State,Elapsed,ExitCode
  logs:    $logs/shard-${array}_<task>.out, $logs/commit-$commit.out
  again:   sbatch --array=<task> ... or: $picsifter shard $base <task>
  commit:  $picsifter commit $base   (refuses, listing them, while tasks are missing)
The summary is in the commit's log; the images in $base/Images/.
EOF
