#!/usr/bin/env bash
# unallocated.sh [PICTURES_DIR [WORK_DIR]]: carving an ext4 image's unallocated space, picsifter
# --unallocated against photorec's free-space mode (Debian package testdisk, installed by hand;
# not CI). Builds a 96 MiB ext4 image (4 KiB blocks, no mount) from the distinct pictures of
# PICTURES_DIR (default: those of 8 KiB and more found under /usr and /root) with random files
# between them, deletes every other picture, and reports for each tool how many deleted
# pictures it carved byte for byte, how many kept ones it carved, and wall time (median of 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
pictures=${1:-}
work=${2:-/tmp/picsifter-unallocated}
picsifter="$root/build/release/cli/picsifter"
command -v photorec >/dev/null || { echo "unallocated: install testdisk first" >&2; exit 1; }
rm -rf "$work"; mkdir -p "$work/src"
i=0
if [ -n "$pictures" ]; then
  list=$(find "$pictures" -type f)
else
  list=$(find /usr /root -xdev \( -name '*.jpg' -o -name '*.jpeg' -o -name '*.png' -o -name '*.gif' \
    -o -name '*.bmp' \) -size +8k 2>/dev/null || true)
fi
declare -A seen
for f in $list; do
  sum=$(sha256sum <"$f" | cut -d' ' -f1)
  [ -n "${seen[$sum]:-}" ] && continue
  seen[$sum]=1
  i=$((i + 1))
  cp "$f" "$work/src/img$(printf %04d $i).${f##*.}"
  head -c $((RANDOM * 4)) /dev/urandom >"$work/src/fill$(printf %04d $i).bin"
done
mkfs.ext4 -q -F -b 4096 -d "$work/src" "$work/ext4.img" 96M
(cd "$work/src" && ls img*) | awk 'NR % 2 == 0' >"$work/deleted.txt"
sed 's|^|rm /|' "$work/deleted.txt" | debugfs -w -f - "$work/ext4.img" >/dev/null 2>&1
(cd "$work/src" && for f in img*; do sha256sum <"$f" | cut -d' ' -f1; done) | sort >"$work/all.sha"
(cd "$work/src" && while read -r f; do sha256sum <"$f" | cut -d' ' -f1; done <"$work/deleted.txt") |
  sort >"$work/deleted.sha"
comm -23 "$work/all.sha" "$work/deleted.sha" >"$work/kept.sha"

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
: >"$work/ps.t"; : >"$work/pr.t"
for round in 1 2 3 4 5; do
  rm -rf "$work/ps" "$work/pr"; mkdir "$work/pr"
  seconds "$picsifter" file "$work/ext4.img" --unallocated -q -j 1 -o "$work/ps" >>"$work/ps.t"
  # photorec writes photorec.log where it runs.
  (cd "$work" && seconds photorec /log /d "$work/pr/rec" /cmd "$work/ext4.img" \
    partition_none,options,keep_corrupted_file_no,mode_ext2,fileopt,everything,disable,jpg,enable,png,enable,gif,enable,bmp,enable,freespace,search \
    >>"$work/pr.t")
done
find "$work/ps" -name 'image_*' -exec sha256sum {} + | cut -d' ' -f1 | sort >"$work/ps.sha"
find "$work/pr" -name 'f*.*' -exec sha256sum {} + | cut -d' ' -f1 | sort >"$work/pr.sha"
total=$(wc -l <"$work/deleted.sha")
for tool in ps pr; do
  name=$([ $tool = ps ] && echo "picsifter -j1" || echo "photorec")
  echo "$name: deleted carved exactly $(comm -12 "$work/$tool.sha" "$work/deleted.sha" | wc -l)/$total," \
    "kept carved $(comm -12 "$work/$tool.sha" "$work/kept.sha" | wc -l)," \
    "files $(wc -l <"$work/$tool.sha"), $(median <"$work/$tool.t") s"
done
