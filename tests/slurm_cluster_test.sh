#!/usr/bin/env bash
# slurm_cluster_test.sh PICSIFTER TREE_TOOL: carves a generated image-rich container and a small
# folder tree through scripts/slurm/carve.sh (4 tasks) on a one-node Slurm started here
# (scripts/slurm/local-cluster.sh), and requires BASE/Images/ to hold exactly what
# `picsifter scan` writes on one machine: the same names, the same bytes. Then a task is run
# again and the commit is run again: nothing changes. Exit 77 (skipped) without root or Slurm.
set -euo pipefail
picsifter=$1
tree_tool=$2
root=$(cd "$(dirname "$0")/.." && pwd)
cluster_script="$root/scripts/slurm/local-cluster.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: needs root to run slurmd"
  exit 77
fi
for tool in sbatch scontrol /usr/sbin/slurmctld /usr/sbin/slurmd /usr/sbin/munged; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/setup.sh installs slurm-wlm and munge)"
    exit 77
  fi
done
# slurmd finds its node by the short host name; this adds it to /etc/hosts only when nothing
# resolves it, and says so.
host=$(hostname -s)
if ! getent hosts "$host" >/dev/null; then
  echo "127.0.0.1 $host" >>/etc/hosts
  echo "slurm test: '$host' did not resolve; added '127.0.0.1 $host' to /etc/hosts"
fi

work=$(mktemp -d /tmp/picsifter-slurm-XXXXXX)
chmod 0755 "$work"
cleanup() {
  "$cluster_script" stop "$work/cluster" || true
  rm -rf "$work"
}
trap cleanup EXIT

seconds() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%.1f s", b - a }'; }

t0=$(seconds)
"$tree_tool" "$work/tree" 3000000 3
mkdir "$work/reference" "$work/out"
# Status 0: the tree's FIFO is passed over by design, and counted.
"$picsifter" scan "$work/tree" -o "$work/reference" -j 2 --no-report >"$work/scan.txt"
grep -q '^passed over by design: 1 ' "$work/scan.txt"
echo "one machine: $(took "$t0") for the tree and the scan"

t0=$(seconds)
"$cluster_script" start "$work/cluster" >/dev/null
export SLURM_CONF="$work/cluster/slurm.conf"
echo "cluster up: $(took "$t0")"

t0=$(seconds)
cd "$work"
PICSIFTER=$picsifter "$root/scripts/slurm/carve.sh" tree -o out --tasks 4 --shard-size 256k \
  >"$work/carve.txt"
cat "$work/carve.txt"
array=$(sed -n 's/^array job: //p' "$work/carve.txt")
commit=$(sed -n 's/^commit job: //p' "$work/carve.txt")
grep -q '^tasks: 4$' "$work/carve.txt"

state=""
for _ in $(seq 1 1200); do
  state=$(scontrol show job "$commit" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p')
  case $state in
    COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY) break ;;
  esac
  sleep 0.1
done
echo "jobs: $(took "$t0") from plan to the commit's end ($state)"
logs="$work/out/picsifter-cluster/logs"
# The commit exits as the scan does: 0.
if [ "$state" != COMPLETED ]; then
  echo "FAILED: the commit job ended $state"
  scontrol show job "$array" || true
  tail -n 20 "$logs"/* "$work/cluster/log/slurmctld.log" || true
  exit 1
fi
cat "$logs/commit-$commit.out"

# Same names, same bytes.
count=$(find "$work/reference/Images" -type f | wc -l)
if [ "$count" -lt 50 ]; then
  echo "FAILED: the one-machine scan wrote only $count images"
  exit 1
fi
# The commit keeps a report as the scan does; the images are compared without it.
ls "$work/out/Images"/report_*.xml >/dev/null
diff -r -x 'report_*.xml' "$work/reference/Images" "$work/out/Images"
for kind in "images: " "files scanned: " "passed over by design: "; do
  if [ "$(grep "^$kind" "$work/scan.txt")" != "$(grep "^$kind" "$logs/commit-$commit.out")" ]; then
    echo "FAILED: the commit's summary differs from the scan's:"
    grep "^$kind" "$work/scan.txt" "$logs/commit-$commit.out"
    exit 1
  fi
done

# A task run again finds itself done; a commit run again writes nothing.
"$picsifter" shard out 2 | grep -q "already done"
recommit=$("$picsifter" commit out)
grep -q "already committed" <<<"$recommit"
diff -r -x 'report_*.xml' "$work/reference/Images" "$work/out/Images"
echo "PASSED: $count images, the same names and bytes as one machine"
