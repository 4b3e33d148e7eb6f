#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   scripts/fuzz.sh                   build all fuzz targets, list them
#   scripts/fuzz.sh TARGET [SECONDS]  build and run TARGET (default 300 s) on its corpus folder
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMELVANE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
if [[ $# -eq 0 ]]; then
  cmake --build "$dir" -j "$(nproc)"
  find "$dir" -name 'fuzz_*' -type f -executable -printf '%f\n' | sort
  exit 0
fi
target=$1; seconds=${2:-300}
cmake --build "$dir" --target "$target" -j "$(nproc)"
bin=$(find "$dir" -name "$target" -type f -executable | head -1)
corpus="$dir/corpus/$target"; mkdir -p "$corpus"
seeds=$(find fuzz -type d -name "$target.seeds" | head -1)
"$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/artifacts-$target-" "$corpus" ${seeds:+"$seeds"}
