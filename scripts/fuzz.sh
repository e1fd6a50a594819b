#!/usr/bin/env bash
# fuzz.sh BUILD_DIR SECONDS: runs every fuzz target of the build for SECONDS each, starting
# from its seed corpus under fuzz/corpus/<target>/ when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)  # absolute: each target runs from a work folder
seconds=$2
shopt -s nullglob
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  dict=()
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  echo "fuzz: $name for ${seconds}s"
  log="$work.log"
  if ! (cd "$work" && "$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
        -print_final_stats=0 "${dict[@]}" "$work" "${seeds[@]}" >"$log" 2>&1); then
    tail -n 60 "$log"
    echo "fuzz: $name failed"
    exit 1
  fi
  tail -n 1 "$log"
  rm -rf "$work" "$log"
done
