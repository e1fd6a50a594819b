#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive. Idempotent: when all
# packages are present it returns at once without touching apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev clang-format
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libdeflate-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev
  qt6-base-dev qt6-svg-dev libgl-dev fonts-noto-cjk xvfb xauth
  # The cluster test's one-node Slurm (scripts/slurm/local-cluster.sh).
  slurm-wlm munge iproute2
)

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
