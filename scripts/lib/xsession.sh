# A headless desktop for the desktop tests, sourced by scripts/test.d/*: Xvfb on a free display, a
# session D-Bus, openbox, the trayer tray host and the dunst notification daemon. Everything is
# started in the background and stopped by its PID by xsession_stop (installed as an EXIT trap).
#   xsession_start [WIDTHxHEIGHT]   exports DISPLAY, DBUS_SESSION_BUS_ADDRESS, XSESSION_DIR
XSESSION_PIDS=()

xsession_stop() {
  local pid
  for ((i = ${#XSESSION_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${XSESSION_PIDS[i]}
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${XSESSION_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  XSESSION_PIDS=()
  [ -n "${XSESSION_DIR:-}" ] && rm -rf "$XSESSION_DIR"
}

xsession_wait_for() {  # command..., up to 10 s
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

xsession_start() {
  local geometry=${1:-1280x800}
  XSESSION_DIR=$(mktemp -d /tmp/wf-xsession.XXXXXX)
  export XSESSION_DIR
  # Xvfb picks a free display itself and writes its number to the descriptor.
  Xvfb -displayfd 3 -screen 0 "${geometry}x24" -nolisten tcp 3>"$XSESSION_DIR/display" \
    >"$XSESSION_DIR/xvfb.log" 2>&1 &
  XSESSION_PIDS+=($!)
  for _ in $(seq 100); do [ -s "$XSESSION_DIR/display" ] && break; sleep 0.1; done
  if [ ! -s "$XSESSION_DIR/display" ]; then echo "xsession: Xvfb did not start" >&2; return 1; fi
  export DISPLAY=":$(head -n1 "$XSESSION_DIR/display")"
  xsession_wait_for xdpyinfo || { echo "xsession: $DISPLAY does not answer" >&2; return 1; }

  dbus-daemon --session --nofork --nopidfile --address="unix:path=$XSESSION_DIR/bus" \
    >"$XSESSION_DIR/dbus.log" 2>&1 &
  XSESSION_PIDS+=($!)
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XSESSION_DIR/bus"
  xsession_wait_for test -S "$XSESSION_DIR/bus"

  # A private home for the session's programs (configs, dunst's state, the recently used list).
  export XDG_CONFIG_HOME="$XSESSION_DIR/config" XDG_DATA_HOME="$XSESSION_DIR/data" \
    XDG_CACHE_HOME="$XSESSION_DIR/cache" XDG_RUNTIME_DIR="$XSESSION_DIR/runtime"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"

  openbox --sm-disable >"$XSESSION_DIR/openbox.log" 2>&1 &
  XSESSION_PIDS+=($!)
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
    --SetDockType true --SetPartialStrut true --transparent false --tint 0x303030 \
    >"$XSESSION_DIR/trayer.log" 2>&1 &
  XSESSION_PIDS+=($!)
  # The accessibility bus, as a desktop session has it: left to D-Bus activation, GTK programs that
  # start while it is still coming up warn that they could not register with it.
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$XSESSION_DIR/at-spi.log" 2>&1 &
  XSESSION_PIDS+=($!)
  dunst >"$XSESSION_DIR/dunst.log" 2>&1 &
  XSESSION_PIDS+=($!)
  xsession_wait_for dunstctl count || { echo "xsession: dunst does not answer" >&2; return 1; }
  xsession_wait_for sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window'
  xsession_wait_for sh -c "xwininfo -root -tree | grep -q '\"panel\": (\"panel\" \"trayer\")'"
  return 0
}
