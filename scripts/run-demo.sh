#!/usr/bin/env bash
# The main job end to end: install, build, start a local MelvaneService with SQLite and a headless
# Melvane, then identify a file through MelvaneClientCMD.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)"
echo "run-demo: the end-to-end identification is not wired up yet; the build above is all it does." >&2
