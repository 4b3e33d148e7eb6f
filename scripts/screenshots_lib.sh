# Helpers for the scripts in scripts/screenshots.d (sourced; see scripts/screenshots.sh).

# wait_for SECONDS COMMAND...: true once COMMAND succeeds
wait_for() {
  local tries=$(($1 * 10)); shift
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# window_id TITLE: the first visible window with exactly this title
window_id() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }

# shot_window TITLE FILE: a picture of that window
shot_window() {
  local id
  id=$(window_id "$1")
  if [[ -z "$id" ]]; then echo "screenshot: no window \"$1\"" >&2; return 1; fi
  import -window "$id" "$2"
}

# shot_region WIDTHxHEIGHT+X+Y FILE: a part of the screen
shot_region() { import -window root -crop "$1" +repage "$2"; }

# tray_icon_centre PROGRAM-CLASS: "X Y" of the program's icon in trayer's panel
tray_icon_centre() {
  local panel
  panel=$(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "panel".*/\1/p' | head -1)
  [[ -n "$panel" ]] || return 1
  xwininfo -tree -id "$panel" |
    sed -n "s/.*(\"$1\" \"$1\")  \([0-9]*\)x\([0-9]*\)+[0-9]*+[0-9]*  +\([0-9]*\)+\([0-9]*\).*/\1 \2 \3 \4/p" |
    head -1 | { read -r w h x y && echo "$((x + w / 2)) $((y + h / 2))"; }
}

# private_session NAME: a work folder removed at exit together with every process in `pids`,
# and below it the home, data and runtime folders and the socket of the programs started next,
# so that no screenshot touches the user's own settings or meets a running server.
private_session() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/melvane-shots-$1.XXXXXX")
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
  export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
  export XDG_RUNTIME_DIR="$work/run" MELVANE_PIPE="$work/run/Melvane"
  mkdir -p "$XDG_DATA_HOME/Melvane" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
}
