# Shared helpers of the sync tests: the project's own zorv-service on a free port of
# 127.0.0.1, stores signed in to it, and the records of each as comparable JSON.
# Sourced after lib.bash.
SERVICE_BIN=$(dirname "$CLI")/zorv-service
[ -x "$SERVICE_BIN" ] || fail "zorv-service not built beside $CLI (build the zorv-service target)"
export ZORV_SERVICE_HOME=$WORK/service
EMAIL=student@example.org
PASSWORD='pass phrase one'
SPID=
PORT=0
PGDIR=
trap 'stop_service; stop_postgres; rm -rf "$WORK"' EXIT

# ZORV_TEST_SERVICE_DATABASE=postgresql puts the service's store on a throwaway PostgreSQL
# server: Debian's PostgreSQL 15, run as the user postgres (it refuses root), on a free port of
# 127.0.0.1 with its socket in its own folder, stopped and removed at the end.
start_postgres() {
    local bin=/usr/lib/postgresql/15/bin as=() port
    [ -x "$bin/initdb" ] || { echo "PostgreSQL tests skipped: $bin/initdb is missing"; exit 0; }
    PGDIR=$(mktemp -d /tmp/zorv-cli-postgres-XXXXXX)
    [ "$(id -u)" -eq 0 ] && { chown postgres "$PGDIR"; as=(runuser -u postgres --); }
    "${as[@]}" "$bin/initdb" -D "$PGDIR/data" -A trust -U zorv -E UTF8 --no-locale --no-sync >"$PGDIR/initdb.log" 2>&1 \
        || fail "initdb: $(cat "$PGDIR/initdb.log")"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "${as[@]}" "$bin/pg_ctl" -D "$PGDIR/data" -l "$PGDIR/server.log" -w -t 60 \
        -o "-p $port -k $PGDIR -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off" start >/dev/null \
        || fail "PostgreSQL did not start: $(cat "$PGDIR/server.log")"
    export ZORV_SERVICE_DATABASE="postgresql://zorv@127.0.0.1:$port/postgres"
}

stop_postgres() {
    if [ -n "$PGDIR" ]; then
        if [ "$(id -u)" -eq 0 ]; then
            runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$PGDIR/data" -m immediate stop >/dev/null 2>&1 || true
        else
            /usr/lib/postgresql/15/bin/pg_ctl -D "$PGDIR/data" -m immediate stop >/dev/null 2>&1 || true
        fi
        rm -rf "$PGDIR"
        PGDIR=
    fi
}

if [ "${ZORV_TEST_SERVICE_DATABASE:-}" = postgresql ]; then
    start_postgres
else
    unset ZORV_SERVICE_DATABASE
fi

printf '%s\n' "$PASSWORD" | "$SERVICE_BIN" user add "$EMAIL" >/dev/null

# Starts the service (on the port it had before, if any) and waits until it listens.
start_service() {
    : >"$WORK/service.log"
    "$SERVICE_BIN" serve --listen "127.0.0.1:$PORT" 2>"$WORK/service.log" &
    SPID=$!
    local p=
    for _ in $(seq 200); do
        p=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/service.log")
        [ -n "$p" ] && break
        sleep 0.05
    done
    [ -n "$p" ] || fail "the service did not start: $(cat "$WORK/service.log")"
    PORT=$p
    BASE=http://127.0.0.1:$PORT
}

stop_service() {
    if [ -n "$SPID" ]; then
        kill -TERM "$SPID" 2>/dev/null || true
        wait "$SPID" 2>/dev/null || true
        SPID=
    fi
}

on_ok() {
    on "$@"
    [ "$rc" -eq 0 ] || fail "exit $rc from: $*"
    cat "$WORK/out"
}

login() { # store
    printf '%s\n' "$PASSWORD" | "$CLI" --store "$1" login "$BASE" "$EMAIL" >/dev/null 2>"$WORK/err" || fail "login of $1"
}

# The object URI of the one record of an entity with that name.
uri_of() { # store entity field value
    on_ok "$1" list "$2" --where "$3 = \"$4\" AND entityDeleted = 0" | python3 -c '
import json, sys
rows = [json.loads(l) for l in sys.stdin if l.strip()]
if len(rows) != 1: sys.exit("expected one record, got %d" % len(rows))
print(rows[0]["uri"])'
}

# The live records of a store as {entity: {key: fields}}, relations by key.
store_records() { # store
    local store=$1 e
    for e in Client Project Task TimeEntry; do
        echo "## $e"
        on_ok "$store" list "$e"
    done | python3 -c "$COMPARABLE" store
}

# The same, read from the service with a session of its own (signed in as a browser would).
service_records() {
    local jar=$WORK/svcjar token
    curl -s -c "$jar" -o "$WORK/form" "$BASE/mobile?lang=en&appid=test"
    token=$(sed -n 's/.*name="csrf_token" value="\([0-9a-f]*\)".*/\1/p' "$WORK/form")
    curl -s -b "$jar" -c "$jar" -o /dev/null -d "csrf_token=$token" -d "email=$EMAIL" --data-urlencode "password=$PASSWORD" \
        "$BASE/mobile/login"
    for l in clients projects tasks time_cells; do
        echo "## $l"
        curl -s -b "$jar" -d 'lang=en&include_deleted=true' "$BASE/$l/list"
        echo
    done | python3 -c "$COMPARABLE" service
}

COMPARABLE='
import json, sys, datetime
mode = sys.argv[1]
chunks, name = {}, None
for line in sys.stdin:
    line = line.strip()
    if line.startswith("## "):
        name = line[3:]; chunks[name] = []
    elif line:
        chunks[name].append(json.loads(line))
out = {}
def day(v):
    if isinstance(v, (int, float)):
        return (datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=v)).strftime("%Y-%m-%d")
    return (v or "")[:10]
if mode == "store":
    keys = {}
    for e, rows in chunks.items():
        for r in rows: keys[r["uri"]] = r.get("key", "")
    def rel(r, link): return keys.get(r.get(link) or "", "")
    for e, rows in chunks.items():
        live = [r for r in rows if not r.get("entityDeleted")]
        if e == "Client": out[e] = {r.get("key", ""): {"name": r.get("name", "")} for r in live}
        if e == "Project": out[e] = {r.get("key", ""): {"name": r.get("name", ""), "complete": bool(r.get("complete")), "client": rel(r, "relatedClient")} for r in live}
        if e == "Task": out[e] = {r.get("key", ""): {"name": r.get("name", ""), "project": rel(r, "relatedProject")} for r in live}
        if e == "TimeEntry": out[e] = {r.get("key", ""): {"hours": round(float(r.get("hours") or 0), 4), "desc": r.get("desc", ""), "project": rel(r, "relatedProject"), "task": rel(r, "relatedTask"), "date": day(r.get("dateUTC"))} for r in live}
else:
    lists = {"clients": "Client", "projects": "Project", "tasks": "Task", "time_cells": "TimeEntry"}
    for l, e in lists.items():
        rows = [r for r in chunks[l][0][l] if str(r.get("deleted", "false")).lower() not in ("true", "1")]
        t = lambda v: v in (True, "true", 1, "1")
        if e == "Client": out[e] = {r["key"]: {"name": r.get("name", "")} for r in rows}
        if e == "Project": out[e] = {r["key"]: {"name": r.get("name", ""), "complete": t(r.get("complete")), "client": r.get("client_key") or ""} for r in rows}
        if e == "Task": out[e] = {r["key"]: {"name": r.get("name", ""), "project": r.get("project_key") or ""} for r in rows}
        if e == "TimeEntry": out[e] = {r["key"]: {"hours": round(float(r.get("hours") or 0), 4), "desc": r.get("description") or "", "project": r.get("project_key") or "", "task": r.get("task_key") or "", "date": day(r.get("date"))} for r in rows}
print(json.dumps(out, sort_keys=True, indent=1))
'

# Both stores and the service hold the same live records.
expect_same_records() { # storeA storeB
    store_records "$1" >"$WORK/a.json"
    store_records "$2" >"$WORK/b.json"
    service_records >"$WORK/s.json"
    cmp -s "$WORK/a.json" "$WORK/s.json" || fail "store $1 and the service differ: $(diff "$WORK/a.json" "$WORK/s.json")"
    cmp -s "$WORK/b.json" "$WORK/s.json" || fail "store $2 and the service differ: $(diff "$WORK/b.json" "$WORK/s.json")"
}
