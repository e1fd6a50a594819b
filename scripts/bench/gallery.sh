#!/usr/bin/env bash
# gallery.sh [WORK_DIR]: the gallery's cost, for a developer machine (not CI). Carves the
# image-rich container (180 MiB, as compare.sh makes it) at -j 2, then makes its gallery at -j 2,
# ROUNDS times each (default 3; medians). Then the page's first screen in headless chromium for
# generated runs of 2,000 and 50,000 images (one small PNG linked under every name): the time
# from navigation to the first page of cards, as the page records it, median of 3 loads.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-/tmp/picsifter-bench}
mkdir -p "$work"
cmake --build "$root/build/release" --target picsifter picsifter_make_inputs >/dev/null
picsifter="$root/build/release/cli/picsifter"
[ -f "$work/images.bin" ] || "$root/build/release/bench/picsifter_make_inputs" images 180 "$work/images.bin"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

: >"$work/carve.t"; : >"$work/gallery.t"
for round in $(seq "${ROUNDS:-3}"); do
  rm -rf "$work/gout"
  start=$(now)
  "$picsifter" file "$work/images.bin" -o "$work/gout" -q -j 2 >/dev/null
  echo "$(now) - $start" | bc >>"$work/carve.t"
  report=$(ls "$work"/gout/images.bin/Images/report_*.xml)
  start=$(now)
  "$picsifter" gallery "$report" -q -j 2
  echo "$(now) - $start" | bc >>"$work/gallery.t"
done
images=$(grep -c '<fileobject>' "$report")
printf 'container: %s images; carve -j2 %.2fs, gallery -j2 %.2fs (median of %s)\n' "$images" \
  "$(median <"$work/carve.t")" "$(median <"$work/gallery.t")" "${ROUNDS:-3}"

# A run of N images: a report naming image_NNNNNN.png, each a link to one small PNG.
fake_run() {
  local n=$1 dir=$2 png
  rm -rf "$dir"; mkdir -p "$dir"
  png=$(find "$work/gout/images.bin/Images" -name '*.png' -print -quit)
  cp "$png" "$dir/one.png"
  local size; size=$(stat -c %s "$png")
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<dfxml version="2.0.0-beta.0" xmlns="http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML" xmlns:ps="urn:x-picsifter:report:1">'
    echo '<metadata/><creator><execution_environment><command_line>picsifter scan generated</command_line></execution_environment></creator>'
    awk -v n="$n" -v size="$size" 'BEGIN {
      for (i = 0; i < n; i++) {
        printf "<fileobject><filename>image_%06d.png</filename><filesize>%d</filesize>", i, size
        printf "<byte_runs><byte_run file_offset=\"0\" img_offset=\"%d\" len=\"%d\" ps:source=\"/evidence/disk%d/file%d.bin\"/></byte_runs>", i * 4096, size, i % 7, i % 500
        printf "<hashdigest type=\"sha256\">%064x</hashdigest><ps:kind>png</ps:kind></fileobject>\n", i
      }
    }'
    echo '</dfxml>'
  } >"$dir/report.xml"
  for i in $(seq 0 $((n - 1))); do printf '%s/image_%06d.png\n' "$dir" "$i"; done |
    xargs -n 1000 sh -c 'for f; do ln "$0/one.png" "$f"; done' "$dir"
  "$picsifter" gallery "$dir/report.xml" -q -j 2
}

for n in 2000 50000; do
  fake_run "$n" "$work/page$n"
  : >"$work/page.t"
  for round in 1 2 3; do
    chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$work/profile" \
      --dump-dom "file://$work/page$n/index.html" 2>/dev/null |
      grep -o 'data-first-screen-ms="[0-9]*"' | grep -o '[0-9]*' >>"$work/page.t"
  done
  printf 'page of %s images: first screen after %s ms (median of 3), index.html %s\n' "$n" \
    "$(median <"$work/page.t")" "$(du -h "$work/page$n/index.html" | cut -f1)"
done
