#!/usr/bin/env bash
# carve.sh FOLDER [picsifter scan options]: sets up, builds, and carves FOLDER into ./Images/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --cli
"$root/scripts/build.sh" "$root/build/carve" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DPICSIFTER_BENCH=OFF -DPICSIFTER_GUI=OFF >&2
echo "carve: the binary is $root/build/carve/cli/picsifter" >&2
exec "$root/build/carve/cli/picsifter" scan "$@"
