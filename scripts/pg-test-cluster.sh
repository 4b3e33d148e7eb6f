#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the web service's tests and benchmarks.
#   scripts/pg-test-cluster.sh start STATE_DIR   new cluster; writes STATE_DIR/uri and STATE_DIR/folder
#   scripts/pg-test-cluster.sh stop STATE_DIR    stops it and removes its folder (also after a failed start)
# The server listens only on a Unix socket in a new temporary folder (no TCP port) and runs as
# an unprivileged user: initdb and postgres refuse to run as root, so under root (as on CI) the
# user "melvane-pgtest" is created when missing. The binaries come from Debian's postgresql
# package (/usr/lib/postgresql/<version>/bin); MELVANE_PG_BIN overrides the folder.
set -euo pipefail

action=${1:-}
state=${2:-}
[[ -n "$state" && "$state" != /* ]] && state="$PWD/$state"
# The server's user may not be allowed into the caller's folder (CI clones under /root).
cd /
if [[ -z "$action" || -z "$state" ]]; then
  echo "usage: $0 start|stop STATE_DIR" >&2
  exit 2
fi

find_bin() {
  if [[ -n "${MELVANE_PG_BIN:-}" ]]; then echo "$MELVANE_PG_BIN"; return; fi
  local dir
  for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [[ -x "$dir/initdb" && -x "$dir/pg_ctl" ]]; then echo "$dir"; return; fi
  done
  echo "pg-test-cluster: no initdb/pg_ctl under /usr/lib/postgresql/*/bin (package postgresql)" >&2
  exit 1
}

user=$(id -un)
as_user() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u melvane-pgtest -- "$@"; else "$@"; fi
}

stop_cluster() {
  [[ -f "$state/folder" ]] || return 0
  local folder bin
  folder=$(cat "$state/folder")
  bin=$(find_bin)
  if [[ -f "$folder/data/postmaster.pid" ]]; then
    as_user "$bin/pg_ctl" -D "$folder/data" -m fast -w -t 20 stop >/dev/null 2>&1 ||
      as_user "$bin/pg_ctl" -D "$folder/data" -m immediate -w -t 20 stop >/dev/null 2>&1 || true
  fi
  rm -rf -- "$folder"
  rm -f -- "$state/folder" "$state/uri"
}

case $action in
  start)
    mkdir -p "$state"
    stop_cluster   # a cluster left by an interrupted run
    bin=$(find_bin)
    if [[ $(id -u) -eq 0 ]]; then
      id -u melvane-pgtest >/dev/null 2>&1 ||
        useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin melvane-pgtest
      user=melvane-pgtest
    fi
    folder=$(mktemp -d /tmp/melvane-pg.XXXXXX)
    echo "$folder" >"$state/folder"
    chmod 755 "$folder"
    [[ $(id -u) -eq 0 ]] && chown melvane-pgtest "$folder"
    trap 'cat "$folder/log" >&2 2>/dev/null || true; stop_cluster' ERR
    as_user "$bin/initdb" -D "$folder/data" -U melvane -A trust -E UTF8 --locale=C --no-sync >"$folder/initdb.log" 2>&1
    as_user "$bin/pg_ctl" -D "$folder/data" -l "$folder/log" -w -t 60 \
      -o "-k $folder -c listen_addresses='' -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
      start >/dev/null
    trap - ERR
    echo "postgresql:///postgres?host=$folder&user=melvane" >"$state/uri"
    echo "pg-test-cluster: running as $user on $folder"
    ;;
  stop)
    stop_cluster
    echo "pg-test-cluster: stopped"
    ;;
  *)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
