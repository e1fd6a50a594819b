#!/usr/bin/env bash
# crafted.sh [WORK_DIR]: the inputs crafted so that each candidate would cost work in proportion
# to all the bytes behind it (picsifter_make_inputs' crafted kinds), MEGABYTES each (default 4),
# scanned at -j 1 with CPU seconds a MiB and the largest resident set printed, beside random
# bytes of the same size. BEFORE=path/to/an/older/picsifter measures it too, alternated with this
# one, ROUNDS rounds (default 3); a run is stopped after TIMEOUT seconds (default 120).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-/tmp/picsifter-crafted}
megabytes=${MEGABYTES:-4}
mkdir -p "$work"
make_inputs="$root/build/release/bench/picsifter_make_inputs"
after="$root/build/release/cli/picsifter"
binaries=("$after")
[ -n "${BEFORE:-}" ] && binaries=("$BEFORE" "$after")
kinds="random webp-chain webp-chain-simple webp-tiny bmp-rle bmp-rle4 ico-png"
for kind in $kinds; do
  [ -f "$work/$kind.bin" ] || "$make_inputs" "$kind" "$megabytes" "$work/$kind.bin"
done
printf '%-18s %-10s %10s %12s %12s %8s\n' input binary MiB "cpu s/MiB" "max RSS MiB" images
for kind in $kinds; do
  input="$work/$kind.bin"
  mib=$(echo "scale=3; $(stat -c %s "$input") / 1048576" | bc)
  for round in $(seq "${ROUNDS:-3}"); do
    for bin in "${binaries[@]}"; do
      name=after
      [ "$bin" = "${BEFORE:-}" ] && name=before
      rm -rf "$work/out"; mkdir "$work/out"
      status=0
      timeout "${TIMEOUT:-120}" /usr/bin/time -f '%U %S %M' -o "$work/time" \
        "$bin" scan -q -j 1 -o "$work/out" "$input" >/dev/null 2>&1 || status=$?
      if [ "$status" != 124 ]; then
        read -r user sys rss <"$work/time"
        images=$(find "$work/out" -name 'image_*' | wc -l)
        printf '%-18s %-10s %10s %12.3f %12.1f %8s\n' "$kind" "$name" "$mib" \
          "$(echo "($user + $sys) / $mib" | bc -l)" "$(echo "$rss / 1024" | bc -l)" "$images"
      else
        printf '%-18s %-10s %10s %12s %12s %8s\n' "$kind" "$name" "$mib" \
          ">$(echo "${TIMEOUT:-120} / $mib" | bc)" - "stopped"
      fi
    done
  done
done
