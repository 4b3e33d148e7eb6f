# Helpers for the scripts in scripts/screenshots.d and the desktop end-to-end tests (sourced).
# The X server, tray and folder helpers expect the caller's `work` folder and `pids` array (the
# processes ended at exit).

# wait_for SECONDS COMMAND...: true once COMMAND succeeds
wait_for() {
  local tries=$(($1 * 10)); shift
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# window_id TITLE: the first visible window with exactly this title
window_id() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
has_window() { [[ -n "$(window_id "$1")" ]]; }
no_window() { [[ -z "$(window_id "$1")" ]]; }

# launch_x_server WIDTHxHEIGHT NAME: a private X server (Xvfb) on a display of its own choosing;
# x_display names it, x_pid is its process. NAME keeps the files of a second server apart.
# -noreset: without it the server starts over whenever its last client leaves (between two
# runs, or after the shell's display check), and a program connecting at that moment is refused.
launch_x_server() {
  exec 5>"$work/display$2"
  Xvfb -displayfd 5 -screen 0 "$1x24" -nolisten tcp -noreset >"$work/xvfb$2.log" 2>&1 &
  x_pid=$!
  pids+=("$x_pid")
  exec 5>&-
  for _ in $(seq 200); do [[ -s "$work/display$2" ]] && break; sleep 0.1; done
  [[ -s "$work/display$2" ]] || { echo "FAIL Xvfb did not start"; cat "$work/xvfb$2.log"; exit 1; }
  x_display=":$(head -1 "$work/display$2")"
}

# start_x_server WIDTHxHEIGHT: the same, and DISPLAY names it afterwards (for a desktop session:
# no Wayland, no platform chosen for Qt).
start_x_server() {
  launch_x_server "$1" ""
  export DISPLAY="$x_display"
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
}

# start_tray WIDTH: trayer's panel at the top right of the display, waited for; tray_pid is its
# process. False when no panel appeared.
start_tray() {
  trayer --edge top --align right --widthtype pixel --width "$1" --height 28 --transparent false \
    --tint 0x404040 >"$work/trayer.log" 2>&1 &
  tray_pid=$!
  pids+=("$tray_pid")
  wait_for 20 sh -c 'xwininfo -root -tree | grep -q "\"panel\""'
}

# private_home: the home, data and runtime folders and the socket of the programs started next,
# below $work, so that nothing touches the user's own settings or meets a running server.
private_home() {
  export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
  export XDG_RUNTIME_DIR="$work/run" MELVANE_PIPE="$work/run/Melvane"
  mkdir -p "$XDG_DATA_HOME/Melvane" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
}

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
  private_home
}
