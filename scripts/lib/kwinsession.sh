# SPDX-License-Identifier: GPL-3.0-or-later
# A headless KWin session for the tests: a session D-Bus of its own that activates nothing (every
# service is started here), KWin on its virtual backend, and the KDE desktop portal behind the
# portal frontend, each in the background and stopped by its PID by kwinsession_stop (install it as
# an EXIT trap). Home, configuration and runtime folders are private to the session.
#   kwinsession_start   exports WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME, XDG_*_HOME,
#                       XDG_RUNTIME_DIR, XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=KDE and
#                       KWINSESSION_DIR
KWINSESSION_PIDS=()

kwinsession_stop() {
  local pid
  for ((i = ${#KWINSESSION_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${KWINSESSION_PIDS[i]}" 2>/dev/null || true
  done
  for pid in "${KWINSESSION_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  KWINSESSION_PIDS=()
  [ -n "${KWINSESSION_DIR:-}" ] && rm -rf "$KWINSESSION_DIR"
}

kwinsession_wait_for() {  # command..., up to 20 s
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

kwinsession_has_name() {
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner "$1" |
    grep -q true
}

# The KDE portal's program: Debian keeps it under the multiarch libexec folder.
kwinsession_kde_portal() {
  local p
  for p in /usr/lib/*/libexec/xdg-desktop-portal-kde /usr/libexec/xdg-desktop-portal-kde; do
    [ -x "$p" ] && { echo "$p"; return 0; }
  done
  return 1
}

kwinsession_start() {
  KWINSESSION_DIR=$(mktemp -d /tmp/wf-kwinsession.XXXXXX)
  export KWINSESSION_DIR
  export HOME="$KWINSESSION_DIR/home" XDG_CONFIG_HOME="$KWINSESSION_DIR/config" XDG_DATA_HOME="$KWINSESSION_DIR/data" \
    XDG_CACHE_HOME="$KWINSESSION_DIR/cache" XDG_RUNTIME_DIR="$KWINSESSION_DIR/runtime"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$KWINSESSION_DIR/services"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY SWAYSOCK
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE NO_AT_BRIDGE=1

  # A bus that starts no service on demand: what the session needs is started below, by PID.
  cat >"$KWINSESSION_DIR/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
  <servicedir>$KWINSESSION_DIR/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$KWINSESSION_DIR/bus.conf" --nofork --nopidfile >"$KWINSESSION_DIR/dbus.log" 2>&1 &
  KWINSESSION_PIDS+=($!)
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  kwinsession_wait_for test -S "$XDG_RUNTIME_DIR/bus" || { echo "kwinsession: no bus" >&2; return 1; }

  # The installed kwin_wayland carries a file capability that makes it fail to start here; a copy
  # (still named kwin_wayland) runs.
  cp "$(command -v kwin_wayland)" "$KWINSESSION_DIR/kwin_wayland"
  local socket="wf-kwin-$$"
  QT_QPA_PLATFORM=wayland-org.kde.kwin.qpa "$KWINSESSION_DIR/kwin_wayland" --virtual --socket "$socket" \
    --no-lockscreen --no-kactivities >"$KWINSESSION_DIR/kwin.log" 2>&1 &
  KWINSESSION_PIDS+=($!)
  kwinsession_wait_for test -S "$XDG_RUNTIME_DIR/$socket" ||
    { echo "kwinsession: KWin did not start" >&2; cat "$KWINSESSION_DIR/kwin.log" >&2; return 1; }
  export WAYLAND_DISPLAY="$socket"
  kwinsession_wait_for kwinsession_has_name org.kde.kglobalaccel || { echo "kwinsession: no KDE shortcuts" >&2; return 1; }

  /usr/libexec/xdg-permission-store >"$KWINSESSION_DIR/permission-store.log" 2>&1 &
  KWINSESSION_PIDS+=($!)
  local kde_portal
  kde_portal=$(kwinsession_kde_portal) || { echo "kwinsession: xdg-desktop-portal-kde is not installed" >&2; return 1; }
  QT_QPA_PLATFORM=wayland "$kde_portal" >"$KWINSESSION_DIR/portal-kde.log" 2>&1 &
  KWINSESSION_PIDS+=($!)
  kwinsession_wait_for kwinsession_has_name org.freedesktop.impl.portal.desktop.kde ||
    { echo "kwinsession: the KDE portal did not start" >&2; cat "$KWINSESSION_DIR/portal-kde.log" >&2; return 1; }
  /usr/libexec/xdg-desktop-portal >"$KWINSESSION_DIR/portal.log" 2>&1 &
  KWINSESSION_PIDS+=($!)
  kwinsession_wait_for kwinsession_has_name org.freedesktop.portal.Desktop ||
    { echo "kwinsession: the portal did not start" >&2; cat "$KWINSESSION_DIR/portal.log" >&2; return 1; }
}
