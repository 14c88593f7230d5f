# SPDX-License-Identifier: GPL-3.0-or-later
# The one headless desktop of the tests and tools: Xvfb on a free display, a session D-Bus, openbox,
# and, as asked, the trayer tray host and the dunst notification daemon, or the xcompmgr compositor
# (transparent windows). Everything is started in the background and stopped by its PID by
# xsession_stop (install it as an EXIT trap). Sourced by scripts/test.d/* and bench/*; the command
# form is scripts/with-xsession.
#   xsession_start [WIDTHxHEIGHT] [--bare] [--compositor]
#     --bare        no tray host and no notification daemon
#     --compositor  also the xcompmgr compositor
#   exports DISPLAY, DBUS_SESSION_BUS_ADDRESS, NO_AT_BRIDGE, XDG_*_HOME, XDG_RUNTIME_DIR and XSESSION_DIR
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
  local geometry=1280x800 panel=1 compositor=0 arg
  for arg in "$@"; do
    case $arg in
      --bare) panel=0 ;;
      --compositor) compositor=1 ;;
      *x*) geometry=$arg ;;
      *) echo "xsession: unknown option $arg" >&2; return 1 ;;
    esac
  done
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
  # No accessibility bus runs in this session: without this, GTK programs wait for one and, on a
  # loaded machine, print a warning when it does not answer in time.
  export NO_AT_BRIDGE=1

  # A private home for the session's programs (configs, dunst's state, the recently used list).
  export XDG_CONFIG_HOME="$XSESSION_DIR/config" XDG_DATA_HOME="$XSESSION_DIR/data" \
    XDG_CACHE_HOME="$XSESSION_DIR/cache" XDG_RUNTIME_DIR="$XSESSION_DIR/runtime"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"

  openbox --sm-disable >"$XSESSION_DIR/openbox.log" 2>&1 &
  XSESSION_PIDS+=($!)
  if [ "$compositor" = 1 ]; then
    xcompmgr >"$XSESSION_DIR/xcompmgr.log" 2>&1 &
    XSESSION_PIDS+=($!)
  fi
  if [ "$panel" = 0 ]; then
    xsession_wait_for sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window'
    return 0
  fi
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
    --SetDockType true --SetPartialStrut true --transparent false --tint 0x303030 \
    >"$XSESSION_DIR/trayer.log" 2>&1 &
  XSESSION_PIDS+=($!)
  dunst >"$XSESSION_DIR/dunst.log" 2>&1 &
  XSESSION_PIDS+=($!)
  xsession_wait_for dunstctl count || { echo "xsession: dunst does not answer" >&2; return 1; }
  xsession_wait_for sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window'
  xsession_wait_for sh -c "xwininfo -root -tree | grep -q '\"panel\": (\"panel\" \"trayer\")'"
  return 0
}
