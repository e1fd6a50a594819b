#!/usr/bin/env bash
# compare.sh [WORK_DIR]: whole-run comparison on generated inputs, for a developer machine (not
# CI): picsifter at -j 1 and -j 2 against foremost (Debian package foremost, installed by hand)
# on an image-rich container (180 MiB), a container made like a user's picture collection
# (user_container.sh: 4K PNGs, 12 and 24 megapixel JPEGs, ...), random bytes (256 MiB) and text
# (128 MiB). Runs are
# alternated, ROUNDS rounds (default 7: shared machines drift); quote ratios of the medians,
# not absolute times.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-/tmp/picsifter-bench}
mkdir -p "$work"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
make_inputs="$root/build/release/bench/picsifter_make_inputs"
picsifter="$root/build/release/cli/picsifter"
command -v foremost >/dev/null || { echo "compare: install foremost first" >&2; exit 1; }
for spec in "images 180" "random 256" "text 128"; do
  set -- $spec
  [ -f "$work/$1.bin" ] || "$make_inputs" "$1" "$2" "$work/$1.bin"
done
[ -f "$work/user.bin" ] || "$root/scripts/bench/user_container.sh" "$work/user.bin"

seconds() {  # seconds COMMAND...: wall time of one run, output thrown away
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for input in images user random text; do
  : >"$work/j1.t"; : >"$work/j2.t"; : >"$work/fm.t"
  for round in $(seq "${ROUNDS:-7}"); do
    for j in 1 2; do
      rm -rf "$work/out"; mkdir "$work/out"
      seconds "$picsifter" file "$work/$input.bin" -o "$work/out" -q -j "$j" >>"$work/j$j.t"
    done
    rm -rf "$work/fm"
    # -Q: quiet (its -q is a quick mode that looks only at 512-byte boundaries).
    seconds foremost -Q -t jpg,png,gif,bmp -i "$work/$input.bin" -o "$work/fm" >>"$work/fm.t"
  done
  j1=$(median <"$work/j1.t"); j2=$(median <"$work/j2.t"); fm=$(median <"$work/fm.t")
  printf '%-7s -j1 %6.3fs  -j2 %6.3fs  foremost %6.3fs   -j2/-j1 %.2f   -j1/foremost %.3f   -j2/foremost %.3f\n' \
    "$input" "$j1" "$j2" "$fm" "$(echo "$j2/$j1" | bc -l)" "$(echo "$j1/$fm" | bc -l)" "$(echo "$j2/$fm" | bc -l)"
done
