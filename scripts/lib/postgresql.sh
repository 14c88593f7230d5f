# SPDX-License-Identifier: GPL-3.0-or-later
# A PostgreSQL server of the caller's own, from Debian's postgresql-15: a fresh cluster in a
# temporary folder, listening on 127.0.0.1 at a free port and on a socket in that folder, stopped
# by its PID. As root the server runs as the postgres user (PostgreSQL refuses to run as root).
#
#   source scripts/lib/postgresql.sh
#   pg_start            # sets PG_DIR, PG_PORT, PG_CONNINFO (a libpq string to the postgres database)
#   pg_url DBNAME       # postgresql:// address of a database on it
#   pg_stop             # at exit
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PG_DIR=""
PG_PID=""

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

pg_start() {
  [ -x "$PG_BIN/initdb" ] || { echo "postgresql: $PG_BIN/initdb is missing (scripts/setup installs postgresql-15)" >&2; return 1; }
  PG_DIR=$(mktemp -d /tmp/wf-postgresql.XXXXXX)
  chmod 755 "$PG_DIR"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$PG_DIR"
  pg_as_owner "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres -A trust --no-sync -E UTF8 >"$PG_DIR/initdb.log" 2>&1 ||
    { cat "$PG_DIR/initdb.log" >&2; return 1; }
  PG_PORT=$(pg_free_port)
  # Started straight (not through pg_ctl) so that $! is the server itself.
  pg_as_owner "$PG_BIN/postgres" -D "$PG_DIR/data" -p "$PG_PORT" -k "$PG_DIR" -c listen_addresses=127.0.0.1 \
    -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200 \
    >"$PG_DIR/server.log" 2>&1 &
  PG_PID=$!
  for _ in $(seq 1 100); do
    if "$PG_BIN/pg_isready" -q -h "$PG_DIR" -p "$PG_PORT"; then break; fi
    kill -0 "$PG_PID" 2>/dev/null || { cat "$PG_DIR/server.log" >&2; return 1; }
    sleep 0.1
  done
  "$PG_BIN/pg_isready" -q -h "$PG_DIR" -p "$PG_PORT" || { cat "$PG_DIR/server.log" >&2; return 1; }
  PG_CONNINFO="host=127.0.0.1 port=$PG_PORT user=postgres dbname=postgres"
  export PG_DIR PG_PORT PG_CONNINFO
}

pg_url() {
  echo "postgresql://postgres@127.0.0.1:$PG_PORT/$1"
}

pg_stop() {
  if [ -n "$PG_PID" ] && kill -0 "$PG_PID" 2>/dev/null; then
    # SIGINT: the server's fast shutdown.
    kill -INT "$PG_PID" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$PG_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$PG_PID" 2>/dev/null || true
    wait "$PG_PID" 2>/dev/null || true
  fi
  PG_PID=""
  [ -n "$PG_DIR" ] && rm -rf "$PG_DIR"
  PG_DIR=""
}
