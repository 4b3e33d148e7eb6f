# Shared by the end-to-end scripts (sourced): a work folder removed at exit with every process
# in `pids`, and the checks that count passes and failures.
#   source e2e_common.sh NAME   (the work folder's name part)
work=$(mktemp -d "${TMPDIR:-/tmp}/melvane-$1.XXXXXX")
pids=()
passed=0 failed=0
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check NAME HAYSTACK NEEDLE
  if [[ "$2" == *"$3"* ]]; then passed=$((passed + 1)); echo "ok   $1"
  else failed=$((failed + 1)); echo "FAIL $1"; echo "     expected to contain: $3"; echo "     got: $2"; fi
}
check_not() {  # check_not NAME HAYSTACK NEEDLE
  if [[ "$2" != *"$3"* ]]; then passed=$((passed + 1)); echo "ok   $1"
  else failed=$((failed + 1)); echo "FAIL $1"; echo "     expected not to contain: $3"; echo "     got: $2"; fi
}
