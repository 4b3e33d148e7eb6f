#!/usr/bin/env bash
# The main job end to end on this machine: install, build, start a local MelvaneService with a
# fresh SQLite database and a headless Melvane with a fresh data folder, then identify a file.
#   1. a tagged MP3 is identified: nothing matches yet, so its fingerprint and tags are added;
#   2. Melvane is restarted: its cache update downloads the service's new cache file;
#   3. an untagged re-encoding of the same audio comes back with the first file's metadata.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target Melvane MelvaneClientCMD MelvaneService
bin=build/release/src

work=$(mktemp -d "${TMPDIR:-/tmp}/melvane-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== Audio: 40 s of modulated noise, as a tagged and an untagged MP3"
sox -n -r 44100 -c 1 -b 16 "$work/source.wav" synth 40 pinknoise tremolo 0.4 90
lame --quiet -b 128 --tt "Rauschen im Wald" --ta "Die Testband" --tl "Demo" --ty 2024 --tn 3 \
  "$work/source.wav" "$work/tagged.mp3"
lame --quiet -b 96 "$work/source.wav" "$work/untagged.mp3"

echo "== MelvaneService on 127.0.0.1 (fresh SQLite database)"
"$bin/webservice/MelvaneService/MelvaneService" --listen 127.0.0.1:0 --db "$work/service/titles.sqlite" \
  --data "$work/service/data" >"$work/service.out" 2>"$work/service.err" &
pids+=($!)
for _ in $(seq 50); do grep -q '^listening on' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/service.out" | head -1)
echo "listening on port $port"

export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_RUNTIME_DIR="$work/run"
export MELVANE_PIPE="$work/run/Melvane"
mkdir -p "$XDG_DATA_HOME/Melvane" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf '[WEBAPI]\nBaseURL=http://127.0.0.1:%s/v2/\n' "$port" >"$XDG_DATA_HOME/Melvane/Melvane.ini"

start_melvane() {
  "$bin/server/Melvane/Melvane" --headless 2>"$work/melvane.err" &
  melvane_pid=$!
  pids+=("$melvane_pid")
  for _ in $(seq 100); do grep -q 'Lokaler Cache vorbereitet' "$work/melvane.err" 2>/dev/null && break; sleep 0.1; done
  sed 's/^/  melvane: /' "$work/melvane.err"
}
identify() {
  echo "\$ MelvaneClientCMD $(basename "$1")"
  "$bin/clients/MelvaneClientCMD/MelvaneClientCMD" "$1"
  echo
}

echo "== Melvane --headless (fresh data folder)"
start_melvane
identify "$work/tagged.mp3"

echo "== Restart: the cache update fetches the new cache file"
kill -TERM "$melvane_pid"; wait "$melvane_pid" || true
start_melvane
identify "$work/untagged.mp3"
kill -TERM "$melvane_pid"; wait "$melvane_pid" || true
