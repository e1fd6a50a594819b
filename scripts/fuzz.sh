#!/usr/bin/env bash
# fuzz.sh [-j JOBS] BUILD_DIR [SECONDS [TARGET...]]: runs the fuzz targets of a clang build made
# with -DPICSIFTER_FUZZ=ON (all of them, or the TARGETs named) for SECONDS each (default
# $FUZZ_SECONDS, else 30), JOBS targets at a time (default 1).
#
#   ./scripts/fuzz.sh build/asan                         # CI: 30 s per target, one at a time
#   FUZZ_SECONDS=600 ./scripts/fuzz.sh -j 2 build/asan   # a campaign on a developer machine
#
# Each target first runs every input a fuzzer ever found for it (fuzz/regressions/<target>/)
# once, then fuzzes from its seeds (fuzz/corpus/<target>/) and what it learnt in earlier runs
# (kept in BUILD_DIR/fuzz-corpus/<target>/). An input that crashes, leaks, takes longer than the
# target's timeout or allocates past the memory limits is a finding: libFuzzer writes it
# (crash-*, leak-*, timeout-*, oom-*) to BUILD_DIR/fuzz-findings/<target>/, the script says how
# to replay it and how to add it to the regression set, and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

parallel=1
if [ "${1:-}" = "-j" ]; then
  parallel=$2
  shift 2
fi
if [ $# -lt 1 ]; then
  sed -n '2,4p' "$0" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
seconds=${FUZZ_SECONDS:-30}
if [ $# -gt 0 ]; then
  seconds=$1
  shift
fi

# Memory: the process's resident size (the sanitizers' share included), and the largest single
# allocation one input may cause: twice the largest block any parser allows itself (libjpeg's
# 512 MiB pool). The replays in the suite check the same allocation limit (cmake/Fuzz.cmake).
rss_limit_mb=2048
malloc_limit_mb=1024
# Leaks of third-party libraries, each listed with the input that shows it.
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp"

# Seconds one input may take under the sanitizers. An input is a few KiB and its seeds take
# milliseconds, so one that needs 2 s makes the code do work out of all proportion to its size:
# a time bomb. A target whose ordinary inputs need longer gets a line of its own, with the reason.
timeout_for() {
  case $1 in
    # The differential targets also run the reference decodes, which read every byte and decode
    # the library's filler: a multi-scan JPEG whose scan data runs into a marker other than the
    # end or start of an image costs them up to about 1.5 s (the largest image the library's
    # memory limit lets through), where the measurement itself takes milliseconds.
    fuzz_jpeg_fast_finish | fuzz_jpeg_skip_entropy) echo 5 ;;
    # These measure every candidate twice, in their walk and in the reference walk they are
    # held to: a JPEG whose decode costs half a second under the sanitizers (the shard join's
    # progressive arithmetic regression) needs both.
    fuzz_shard_join | fuzz_carve_buffer) echo 5 ;;
    *) echo 2 ;;
  esac
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for binary in "$build"/fuzz/fuzz_*; do
    name=$(basename "$binary")
    [[ -x $binary && $name != *_replay ]] && targets+=("$name")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets in $build/fuzz (configure with clang and -DPICSIFTER_FUZZ=ON)" >&2
  exit 2
fi

failures=$(mktemp)
trap 'rm -f "$failures"' EXIT

# show_log NAME LOG: the end of a failed run's log, or only its verdict when targets run side by
# side (their logs would mix).
show_log() {
  if [ "$parallel" -eq 1 ]; then tail -n 40 "$2"; else grep -m1 '^SUMMARY' "$2" || true; fi
  echo "fuzz: $1 FAILED; full log: $2"
}

# run_target NAME: one target for the set time; records NAME in $failures when it finds anything.
run_target() {
  local name=$1
  local binary="$build/fuzz/$name" corpus="$build/fuzz-corpus/$name"
  local findings="$build/fuzz-findings/$name" log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  : >"$log"
  local limits=(-timeout="$(timeout_for "$name")" -rss_limit_mb="$rss_limit_mb"
    -malloc_limit_mb="$malloc_limit_mb" -artifact_prefix="$findings/")
  echo "fuzz: $name for ${seconds}s (timeout $(timeout_for "$name")s per input)"

  # Every earlier finding once, under the limits: one that comes back fails here. (They are not
  # fuzzed from: one that is still slow would slow the whole run down.)
  local regressions=()
  if [ -d "$root/fuzz/regressions/$name" ]; then
    mapfile -t regressions < <(find "$root/fuzz/regressions/$name" -type f | sort)
  fi
  if [ ${#regressions[@]} -gt 0 ] &&
    ! "$binary" "${limits[@]}" "${regressions[@]}" >>"$log" 2>&1; then
    echo "$name" >>"$failures"
    show_log "$name" "$log"
    local failed
    failed=$(sed -n 's/^Running: //p' "$log" | tail -n 1)
    echo "fuzz: $name: an earlier finding fails again: $failed"
    return 0
  fi

  # Then the fuzzing, from the seeds and what earlier runs learnt.
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  local dict=()
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  local started="$findings/.started"
  touch "$started"
  local status=0
  "$binary" -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 "${dict[@]}" \
    "$corpus" "${seeds[@]}" >>"$log" 2>&1 || status=$?

  local found
  found=$(find "$findings" -type f -newer "$started" ! -name '.*' | sort)
  if [ $status -eq 0 ] && [ -z "$found" ]; then
    local runs rate
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz: $name passed: $runs runs ($rate/s), corpus $(find "$corpus" -type f | wc -l) inputs"
    return 0
  fi

  echo "$name" >>"$failures"
  show_log "$name" "$log"
  if [ -z "$found" ]; then
    echo "fuzz: $name left no reproducer (exit status $status): see the log"
    return 0
  fi
  local file
  while read -r file; do
    echo "fuzz: $name found $(basename "$file"), kept in $findings/"
    echo "  replay it: $build/fuzz/${name}_replay '$file'"
    echo "  keep it:   cp '$file' '$root/fuzz/regressions/$name/<kind>-<what-it-holds>'"
    echo "             (kind: crash, leak, timeout or oom), and commit it with the fix"
  done <<<"$found"
}

for name in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/$name" ]; then
    echo "fuzz: no target $build/fuzz/$name" >&2
    echo "$name" >>"$failures"
  elif [ "$parallel" -gt 1 ]; then
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    run_target "$name" &
  else
    run_target "$name"
  fi
done
wait

if [ -s "$failures" ]; then
  echo "fuzz: FAILED: $(sort "$failures" | tr '\n' ' ')"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets passed"
