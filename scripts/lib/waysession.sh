# SPDX-License-Identifier: GPL-3.0-or-later
# A headless sway session for the tests: sway on the headless wlroots backend (software rendering,
# no input devices; keys come from virtual keyboards) and a session D-Bus, each in the background
# and stopped by its PID by waysession_stop (install it as an EXIT trap). sway refuses to run as
# root: as root, the session and everything that uses it run as WAYSESSION_USER (nobody), with the
# rest of the test started through waysession_run.
#   waysession_start   exports WAYLAND_DISPLAY, SWAYSOCK, DBUS_SESSION_BUS_ADDRESS, XDG_*_HOME,
#                      XDG_RUNTIME_DIR, XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=sway and
#                      WAYSESSION_DIR (a folder the session's user may write)
#   waysession_run CMD...  runs CMD as the session's user, in its environment
WAYSESSION_PIDS=()
WAYSESSION_USER=${WAYSESSION_USER:-nobody}

# The command prefix that runs a program as the session's user (nothing when not root); a program
# started in the background through it keeps the PID that $! gives.
WAYSESSION_AS=()
if [ "$(id -u)" -eq 0 ]; then
  WAYSESSION_AS=(setpriv --reuid="$WAYSESSION_USER" --regid="$(id -g "$WAYSESSION_USER")" --clear-groups --)
fi

waysession_stop() {
  local pid
  for ((i = ${#WAYSESSION_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${WAYSESSION_PIDS[i]}" 2>/dev/null || true
  done
  for pid in "${WAYSESSION_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  WAYSESSION_PIDS=()
  # WAYSESSION_KEEP=1 keeps the folder with the logs of sway and the rest for a look afterwards.
  [ -n "${WAYSESSION_DIR:-}" ] && [ -z "${WAYSESSION_KEEP:-}" ] && rm -rf "$WAYSESSION_DIR"
}

waysession_wait_for() {  # command..., up to 10 s
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

waysession_start() {
  WAYSESSION_DIR=$(mktemp -d /tmp/wf-waysession.XXXXXX)
  export WAYSESSION_DIR
  chmod 755 "$WAYSESSION_DIR"
  export XDG_CONFIG_HOME="$WAYSESSION_DIR/config" XDG_DATA_HOME="$WAYSESSION_DIR/data" \
    XDG_CACHE_HOME="$WAYSESSION_DIR/cache" XDG_RUNTIME_DIR="$WAYSESSION_DIR/runtime" HOME="$WAYSESSION_DIR/home"
  mkdir -p "$XDG_CONFIG_HOME/sway" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  cat >"$XDG_CONFIG_HOME/sway/config" <<'CONF'
output HEADLESS-1 resolution 1280x800
default_border normal
focus_on_window_activation focus
# A binding of the user's own, which Wrenfold must leave alone.
bindsym Ctrl+Mod1+F12 exec true
CONF
  [ "$(id -u)" -eq 0 ] && chown -R "$WAYSESSION_USER:$(id -g "$WAYSESSION_USER")" "$WAYSESSION_DIR"
  unset DISPLAY WAYLAND_DISPLAY SWAYSOCK
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway NO_AT_BRIDGE=1

  "${WAYSESSION_AS[@]}" dbus-daemon --session --nofork --nopidfile --address="unix:path=$XDG_RUNTIME_DIR/bus" \
    >"$WAYSESSION_DIR/dbus.log" 2>&1 &
  WAYSESSION_PIDS+=($!)
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    "${WAYSESSION_AS[@]}" sway -c "$XDG_CONFIG_HOME/sway/config" >"$WAYSESSION_DIR/sway.log" 2>&1 &
  WAYSESSION_PIDS+=($!)
  local sway_pid=$!
  waysession_wait_for sh -c "ls '$XDG_RUNTIME_DIR' | grep -q '^sway-ipc\\..*\\.$sway_pid\\.sock$'" ||
    { echo "waysession: sway did not start" >&2; cat "$WAYSESSION_DIR/sway.log" >&2; return 1; }
  SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*."$sway_pid".sock)
  WAYLAND_DISPLAY=$(cd "$XDG_RUNTIME_DIR" && ls | grep -E '^wayland-[0-9]+$' | head -n1)
  export SWAYSOCK WAYLAND_DISPLAY
  waysession_wait_for "${WAYSESSION_AS[@]}" swaymsg -t get_version ||
    { echo "waysession: sway does not answer" >&2; return 1; }
  waysession_wait_for test -S "$XDG_RUNTIME_DIR/bus"
}

waysession_run() {
  "${WAYSESSION_AS[@]}" "$@"
}
