# Shared by the end-to-end scripts (sourced): a work folder removed at exit with every process
# in `pids`, the checks that count passes and failures, and starting and asking the programs.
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
# wait_for, windows, X server, tray and private folders
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/screenshots_lib.sh"

check() {  # check NAME HAYSTACK NEEDLE
  if [[ "$2" == *"$3"* ]]; then passed=$((passed + 1)); echo "ok   $1"
  else failed=$((failed + 1)); echo "FAIL $1"; echo "     expected to contain: $3"; echo "     got: $2"; fi
}
check_empty() {  # check_empty NAME VALUE
  if [[ -z "$2" ]]; then passed=$((passed + 1)); echo "ok   $1"
  else failed=$((failed + 1)); echo "FAIL $1"; echo "     expected nothing, got: $2"; fi
}
check_exit() {  # check_exit NAME CODE WANTED: the whole exit code, not a part of it
  if [[ "$2" == "$3" ]]; then passed=$((passed + 1)); echo "ok   $1"
  else failed=$((failed + 1)); echo "FAIL $1"; echo "     expected exit code $3, got: $2"; fi
}
check_not() {  # check_not NAME HAYSTACK NEEDLE
  if [[ "$2" != *"$3"* ]]; then passed=$((passed + 1)); echo "ok   $1"
  else failed=$((failed + 1)); echo "FAIL $1"; echo "     expected not to contain: $3"; echo "     got: $2"; fi
}

# The programs: $service (MelvaneService) and $melvane (Melvane) as the scripts set them; the
# server's socket is $MELVANE_PIPE.
start_service() {
  "$service" --listen 127.0.0.1:0 --db "$work/service/titles.sqlite" --data "$work/service/data" \
    >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!; pids+=("$service_pid")
  for _ in $(seq 100); do grep -q '^listening on' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/service.out" | head -1)
}
start_melvane() {  # waits for the last progress line (ready or aborted)
  : >"$work/melvane.err"
  "$melvane" --headless 2>"$work/melvane.err" &
  melvane_pid=$!; pids+=("$melvane_pid")
  for _ in $(seq 300); do grep -q -E 'Lokaler Cache vorbereitet|Abgebrochen' "$work/melvane.err" && break; sleep 0.1; done
  sleep 0.3  # the switch to ready runs on the main loop after the last line
}
wait_exit() {  # wait_exit PID SECONDS: sets exit_code, or "timeout" (the process is then killed)
  local waited=0
  while kill -0 "$1" 2>/dev/null && [[ "$(ps -o stat= -p "$1" 2>/dev/null)" != Z* ]]; do
    if ((waited >= $2 * 10)); then kill -9 "$1" 2>/dev/null; wait "$1" 2>/dev/null; exit_code=timeout; return; fi
    sleep 0.1; waited=$((waited + 1))
  done
  wait "$1"; exit_code=$?
}
stop_melvane() { kill -TERM "$melvane_pid" 2>/dev/null; wait "$melvane_pid" 2>/dev/null; }
raw_request() {  # sends bytes as one packet and prints the reply
  /usr/bin/python3 - "$MELVANE_PIPE" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.settimeout(20)
s.connect(sys.argv[1]); s.send(sys.argv[2].encode()); print(s.recv(1 << 20).decode(errors="replace"))
PY
}
