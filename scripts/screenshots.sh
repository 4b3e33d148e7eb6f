#!/usr/bin/env bash
# Screenshots of the desktop programs, taken under a private X server (Xvfb, 1280x800) with a tray
# host (trayer): every scripts/screenshots.d/*.sh runs in turn with the output folder as its one
# argument and writes its PNG files there.
#   bash scripts/screenshots.sh [OUTDIR]        (default: build/screenshots)
# The scripts find in their environment: DISPLAY (the private server), MELVANE_BUILD (the build
# folder whose programs they start; built here first), MELVANE_SOURCE (the repository) and
# SCREENSHOT_LIB (helpers to source: scripts/screenshots_lib.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/screenshots}" && cd "${1:-$root/build/screenshots}" && pwd)
export MELVANE_SOURCE=$root MELVANE_BUILD=${MELVANE_BUILD:-$root/build/release}
export SCREENSHOT_LIB=$root/scripts/screenshots_lib.sh

bash "$root/scripts/setup.sh"
[[ -f "$MELVANE_BUILD/CMakeCache.txt" ]] ||
  cmake -S "$root" -B "$MELVANE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$MELVANE_BUILD" -j "$(nproc)"

source "$SCREENSHOT_LIB"
work=$(mktemp -d "${TMPDIR:-/tmp}/melvane-screenshots.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_x_server 1280x800
start_tray 140 || true  # the scripts that need the tray wait for its icon

failed=0
for script in "$root"/scripts/screenshots.d/*.sh; do
  [[ -e "$script" ]] || continue
  echo "== $(basename "$script")"
  if ! bash "$script" "$out"; then
    echo "screenshots: $(basename "$script") failed" >&2
    failed=1
  fi
done
echo "screenshots in $out:"
ls -1 "$out"
exit $failed
