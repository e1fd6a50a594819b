#!/usr/bin/env bash
# setup.sh [--cli]: installs the build and test dependencies from Debian's archive; with --cli
# only what the command-line build needs. Idempotent: when all packages are present it returns
# at once without touching apt. Uses sudo unless run as root.
set -euo pipefail

# The command-line build.
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libdeflate-dev libssl-dev libcli11-dev libewf-dev
  libtsk-dev  # sleuthkit: the unallocated blocks of a medium (--unallocated)
  libisal-dev  # PNG verification: ISA-L's streaming inflate
  libexpat1-dev libgif-dev  # the gallery: its report reader, GIF thumbnails
  libwebp-dev  # WebP: verified by its demuxer and decoder; the gallery's WebP thumbnails
  libtiff-dev libheif-dev   # TIFF and its camera raws; HEIC and AVIF
)
if [ "${1:-}" != "--cli" ]; then
  PACKAGES+=(
    # Tests, sanitizers, fuzzing, benchmarks.
    clang libclang-rt-dev clang-format libgtest-dev libgmock-dev googletest libbenchmark-dev
    libxml2-utils jq
    # Fixtures of the kinds the command line added: TIFF (tiffcp, ImageMagick), HEIC, AVIF.
    libtiff-tools imagemagick libheif-examples libavif-bin
    bash-completion groff-base man-db  # the install test: completion and manual page
    # The gallery's browser tests: a real browser, headless, driven over its DevTools pipe.
    chromium nlohmann-json3-dev
    ewf-tools  # ewfacquire: the tests make their EWF evidence with it
    # --unallocated: the tests make ext4, FAT and NTFS images with deleted files, unmounted.
    e2fsprogs dosfstools mtools ntfs-3g sleuthkit  # sleuthkit: mmls, whose listing is --ranges
    # The icon comparison: icoutils (icotool, wrestool) and the MinGW linker that builds its
    # modules.
    icoutils binutils-mingw-w64-x86-64
    webp  # cwebp, img2webp: the WebP fixtures
    # The cluster test's one-node Slurm (scripts/slurm/local-cluster.sh).
    slurm-wlm munge iproute2
    # The dialog.
    qt6-base-dev qt6-svg-dev libgl-dev fonts-noto-cjk xvfb xauth
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
