#!/usr/bin/env bash
# Installs, builds and runs every test: a normal build and an ASan+UBSan build.
#   scripts/test.sh            both builds
#   MELVANE_TEST_BUILDS=asan scripts/test.sh   only the sanitizer build
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)
builds=${MELVANE_TEST_BUILDS:-"release asan"}

run_build() {
  local name=$1; shift
  local dir="build/$name"
  echo "=== $name build ==="
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

for b in $builds; do
  case $b in
    release) run_build release -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_build asan -DCMAKE_BUILD_TYPE=Debug -DMELVANE_SANITIZE=ON ;;
    *) echo "unknown build $b" >&2; exit 2 ;;
  esac
done
