#!/usr/bin/env bash
# user_container.sh OUT: a container made like a user's picture collection, for compare.sh:
# 4K wallpapers as RGB PNGs and an ultrawide one as RGBA (each under the 10,000,000 bytes a carved
# PNG may have), camera photos of 12 and 24 megapixels as baseline and
# progressive JPEGs, screenshots, a grey, a 16-bit and an interlaced PNG, and icons, one after
# the other with a little filler between them. Made with ImageMagick from seeded plasma
# (smooth like a photo, with some noise), so every run makes the same bytes.
set -euo pipefail
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A photo-like picture of WIDTHxHEIGHT from a seeded plasma a quarter its size.
photo() {  # photo SEED WIDTHxHEIGHT OUT [ARGS...]
  local seed=$1 size=$2 file=$3
  shift 3
  local w=${size%x*} h=${size#*x}
  convert -seed "$seed" -size "$((w / 4))x$((h / 4))" plasma:fractal -resize "${size}!" \
    -attenuate 0.3 +noise Uniform -depth 8 "$@" "$file"
}

photo 1 3840x2160 "$tmp/01_wall_rgb.png" &
photo 2 3840x2160 "$tmp/02_wall_rgb.png"
wait
photo 3 3440x1440 "$tmp/03_wall_rgba.png" \( +clone -colorspace Gray \) -alpha off \
  -compose CopyOpacity -composite -define png:color-type=6 &
photo 4 4000x3000 "$tmp/04_photo12_baseline.jpg" -quality 90
wait
photo 5 4000x3000 "$tmp/05_photo12_progressive.jpg" -quality 90 -interlace JPEG &
photo 6 6000x4000 "$tmp/06_photo24_baseline.jpg" -quality 88
wait
photo 7 6000x4000 "$tmp/07_photo24_progressive.jpg" -quality 88 -interlace JPEG &
photo 8 2000x1500 "$tmp/08_grey.png" -colorspace Gray -define png:color-type=0
wait
photo 9 1920x1080 "$tmp/09_rgb16.png" -depth 16 &
photo 10 1920x1080 "$tmp/10_interlaced.png" -interlace PNG
wait
for i in 1 2 3; do  # screenshots: flat areas, a few panels
  convert -size 1920x1080 xc:'#f0f0f0' -fill '#2b5797' -draw "rectangle 0,0 1919,40" \
    -fill white -draw "rectangle $((100 * i)),120 $((900 + 100 * i)),900" \
    -fill '#cccccc' -draw "rectangle 1000,200 1800,$((500 + 100 * i))" "$tmp/2${i}_screen.png"
done
for i in $(seq 1 20); do  # icons
  photo "$((100 + i))" 64x64 "$tmp/3$(printf %02d "$i")_icon.png" -alpha set
done
: >"$out"
seed=0
for f in "$tmp"/*; do
  seed=$((seed + 1))
  # Filler between the files: bytes no format starts with, different in length each time.
  { yes "filler $seed" || true; } | head -c $((1000 + seed * 37)) >>"$out"  # yes ends on SIGPIPE
  cat "$f" >>"$out"
done
ls -l "$tmp" | awk 'NR > 1 {print $5, $9}' >"$out.contents"
