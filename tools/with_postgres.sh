#!/usr/bin/env bash
# Runs a command beside a throwaway PostgreSQL server: a cluster made by
# initdb in a temporary folder, listening on 127.0.0.1 only, with a random
# password, stopped and deleted when the command ends.  The command gets
# its URL in KESTROVANE_TEST_POSTGRES.
set -euo pipefail
BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$BIN" ] || [ ! -x "$BIN/initdb" ]; then
    echo "PostgreSQL's server is not installed (Debian: apt-get install -y postgresql)" >&2
    exit 2
fi
DIR=$(mktemp -d /tmp/kestrovane-pg.XXXXXX)
AS=()
if [ "$(id -u)" = 0 ]; then  # initdb refuses root; the package's user runs the server
    chown postgres "$DIR"
    AS=(runuser -u postgres --)
fi
stop() {
    "${AS[@]}" "$BIN/pg_ctl" -D "$DIR/data" -m fast stop >/dev/null 2>&1 || true
    rm -rf "$DIR"
}
trap stop EXIT
PASSWORD=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '%s\n' "$PASSWORD" > "$DIR/password"
chmod 600 "$DIR/password"
[ ${#AS[@]} -eq 0 ] || chown postgres "$DIR/password"
"${AS[@]}" "$BIN/initdb" -D "$DIR/data" -U kestrovane --pwfile="$DIR/password" \
    --auth=scram-sha-256 -E UTF8 >"$DIR/initdb.log" || { cat "$DIR/initdb.log"; exit 1; }
"${AS[@]}" "$BIN/pg_ctl" -D "$DIR/data" -l "$DIR/server.log" -w \
    -o "-p $PORT -k $DIR -c listen_addresses=127.0.0.1 -c max_connections=50" start >/dev/null \
    || { cat "$DIR/server.log"; exit 1; }
PGPASSWORD=$PASSWORD "$BIN/createdb" -h 127.0.0.1 -p "$PORT" -U kestrovane kestrovane
KESTROVANE_TEST_POSTGRES="postgresql://kestrovane:$PASSWORD@127.0.0.1:$PORT/kestrovane" "$@"
