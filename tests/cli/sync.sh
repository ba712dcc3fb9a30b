#!/usr/bin/env bash
# Two stores and one zorv-service on 127.0.0.1, driven through zorv-cli: offline edits on both,
# syncing until both stores and the service agree; a refused operation with its retry and
# revert; a sign-in lost in the middle of a push.
set -euo pipefail
source "$(dirname "$0")/lib.bash"
source "$(dirname "$0")/sync_service.bash"
A=$WORK/a
B=$WORK/b
start_service

# ---- Signing in
set +e
printf 'wrong password\n' | "$CLI" --store "$A" login "$BASE" "$EMAIL" >"$WORK/out" 2>"$WORK/err"
rc=$?
set -e
expect_eq "$rc" 4 "exit of a refused sign-in"
grep -q "sign-in refused" "$WORK/err" || fail "refused sign-in: $(cat "$WORK/err")"
on "$A" settings username
grep -q example "$WORK/out" && fail "a refused sign-in stored the user"
on "$A" sync
expect_eq "$rc" 4 "sync while not signed in"
login "$A"
login "$B"
[ "$(stat -c %a "$A/zorv.cookies")" == 600 ] || fail "the cookie file is readable by others"
! grep -q "$PASSWORD" "$A/zorv.cookies" "$A/settings.plist" || fail "the password was stored"

# ---- Offline edits on both, then sync both twice
stop_service
maths=$(on_ok "$A" add Project name=Maths)
homework=$(on_ok "$A" add Task name=Homework relatedProject="$maths")
on_ok "$A" add TimeEntry hours=1.5 dateUTC=2026-03-02 desc=Reading relatedProject="$maths" relatedTask="$homework" >/dev/null
acme=$(on_ok "$B" add Client name=Acme)
on_ok "$B" add Project name=Physics relatedClient="$acme" >/dev/null
on_ok "$B" add Client name=Temp >/dev/null
# The service is away: the operation stays queued as a communication error, nothing is lost.
on "$A" sync
expect_eq "$rc" 3 "sync without the service"
on_ok "$A" queue | json_check 'len(rows) == 3 and row["title"] == "Communication error: Project (Create)" and row["status"] == "Failed"' "queue after a failed connection"
start_service
for s in "$A" "$B" "$A" "$B"; do
    on "$s" sync
    expect_eq "$rc" 0 "sync of $s ($(tail -1 "$WORK/err"))"
done
on_ok "$A" queue | json_check 'rows == []' "empty queue"
expect_same_records "$A" "$B"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if len(d["Project"]) == 2 and len(d["TimeEntry"]) == 1 else "records: %s" % d)' "$WORK/s.json" \
    || fail "the service lacks records"

# ---- Changes to each other's records, an archive and a delete
physics=$(uri_of "$A" Project name Physics)
on_ok "$A" set "$physics" name=Physics2 >/dev/null
entry=$(uri_of "$B" TimeEntry desc Reading)
on_ok "$B" set "$entry" hours=2.25 >/dev/null
on_ok "$B" archive "$(uri_of "$B" Project name Maths)" >/dev/null
on_ok "$B" add Task name=Lab relatedProject="$(uri_of "$B" Project name Physics)" >/dev/null
on_ok "$A" delete "$(uri_of "$A" Client name Temp)" >/dev/null
for s in "$A" "$B" "$A" "$B"; do
    on "$s" sync
    expect_eq "$rc" 0 "second round, sync of $s ($(tail -1 "$WORK/err"))"
done
expect_same_records "$A" "$B"
grep -q '"hours": 2.25' "$WORK/s.json" || fail "the edit of the entry did not arrive"
grep -q '"Physics2"' "$WORK/s.json" || fail "the rename did not arrive"

# ---- A refused operation blocks the queue; retry after the cause is fixed
on_ok "$B" add Project name=Chemistry >/dev/null
on_ok "$A" add Project name=Chemistry >/dev/null
on "$B" sync
expect_eq "$rc" 0 "sync of the first Chemistry"
on_ok "$A" add Client name=Later >/dev/null
on "$A" sync
expect_eq "$rc" 3 "sync of a duplicate"
grep -q "Invalid operation: Project (Create)" "$WORK/err" || fail "no reason on stderr: $(cat "$WORK/err")"
on_ok "$A" queue >"$WORK/q"
json_check 'len(rows) == 2 and row["status"] == "Failed" and row["title"] == "Invalid operation: Project (Create)"
    and row["message"] != "" and "If you revert this operation:" in row["revert_description"]
    and "Chemistry" in row["revert_description"] and rows[1]["status"] == "Pending"' "refused create listed" <"$WORK/q"
refused=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["sequence_number"])' "$WORK/q")
# Later changes wait behind it.
on "$A" sync
expect_eq "$rc" 3 "sync behind a refused operation"
service_records | grep -q '"Later"' && fail "an operation behind a refused one was sent"
on_ok "$B" set "$(uri_of "$B" Project name Chemistry)" name=Chemistry1 >/dev/null
on "$B" sync
expect_eq "$rc" 0 "sync of the rename"
on_ok "$A" queue retry "$refused" >/dev/null
on "$A" sync
expect_eq "$rc" 0 "sync after the retry ($(tail -1 "$WORK/err"))"
on "$B" sync
expect_same_records "$A" "$B"
grep -q '"Later"' "$WORK/s.json" || fail "the operation behind the retried one was not sent"

# ---- Revert: a refused create with a child goes away; a refused update gets its old values
on_ok "$B" add Project name=Geo >/dev/null
on_ok "$B" add Project name=History >/dev/null
geo=$(on_ok "$A" add Project name=Geo)
on_ok "$A" add Task name=Maps relatedProject="$geo" >/dev/null
# Renamed before A hears of B's History.
on_ok "$A" set "$(uri_of "$A" Project name Physics2)" name=History >/dev/null
on "$B" sync
expect_eq "$rc" 0 "sync of the first Geo"
on "$A" sync
expect_eq "$rc" 3 "sync of a second Geo"
n=$(on_ok "$A" queue | python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["sequence_number"])')
on_ok "$A" queue revert "$n" >/dev/null
on_ok "$A" count Project --where 'name = "Geo"' | grep -qx 0 || fail "the refused course was not removed"
on_ok "$A" count Task --where 'name = "Maps"' | grep -qx 0 || fail "the refused course's task was not removed"
# The task's operation went with its record; the rename is refused next.
on "$A" sync
expect_eq "$rc" 3 "sync of a rename to a taken name"
n=$(on_ok "$A" queue | python3 -c 'import json,sys; r=json.loads(sys.stdin.readline()); assert r["type"] == "Update", r; print(r["sequence_number"])')
on_ok "$A" queue revert "$n" >/dev/null
uri_of "$A" Project name Physics2 >/dev/null
on "$A" sync
expect_eq "$rc" 0 "sync after reverting the update"
on "$B" sync
expect_same_records "$A" "$B"

# ---- A queued change reverted before it was sent leaves a gap; one sync still sends the rest
for name in GapA GapB GapC; do on_ok "$A" add Client name=$name >/dev/null; done
n=$(on_ok "$A" queue | python3 -c 'import json,sys; print([json.loads(l) for l in sys.stdin][1]["sequence_number"])')
on_ok "$A" queue revert "$n" >/dev/null
on "$A" sync
expect_eq "$rc" 0 "sync across a gap ($(tail -1 "$WORK/err"))"
on_ok "$A" queue | json_check 'rows == []' "queue after a sync across a gap"
service_records >"$WORK/s.json"
grep -q '"GapC"' "$WORK/s.json" && ! grep -q '"GapB"' "$WORK/s.json" || fail "the changes around the gap"

# ---- The sign-in is lost in the middle of a push: it stops, exit 4, nothing lost
# Enough operations that a quiet machine is still pushing when the poll below sees the first one.
N=60
for i in $(seq 1 "$N"); do on_ok "$A" add Client name="Client $i" >/dev/null; done
before=$(grep -c 'POST /clients/create 200' "$WORK/service.log" || true)
"$CLI" --store "$A" sync >"$WORK/push.out" 2>"$WORK/push.err" &
push=$!
for _ in $(seq 1000); do
    [ "$(grep -c 'POST /clients/create 200' "$WORK/service.log" || true)" -gt "$before" ] && break
    sleep 0.01
done
# Held still while every sign-in of the account ends.
kill -STOP "$push"
printf '%s\n' "$PASSWORD" | "$SERVICE_BIN" user passwd "$EMAIL" >/dev/null
kill -CONT "$push"
set +e
wait "$push"
rc=$?
set -e
expect_eq "$rc" 4 "sync that lost its sign-in ($(tail -1 "$WORK/push.err"))"
grep -q "sign-in .* was lost" "$WORK/push.err" || fail "no reason on stderr: $(tail -3 "$WORK/push.err")"
sent=$(service_records | python3 -c 'import json,sys; print(sum(1 for c in json.load(sys.stdin)["Client"].values() if c["name"].startswith("Client ")))')
[ "$sent" -gt 0 ] && [ "$sent" -lt "$N" ] || fail "the push was not stopped in its middle ($sent of $N sent)"
queued=$(on_ok "$A" queue | wc -l)
expect_eq "$((sent + queued))" "$N" "sent and still queued"
login "$A"
on "$A" sync
expect_eq "$rc" 0 "sync after signing in again ($(tail -1 "$WORK/err"))"
on "$B" sync
expect_eq "$rc" 4 "the other store lost its sign-in too"
login "$B"
on "$B" sync
expect_same_records "$A" "$B"
[ "$(python3 -c 'import json,sys; print(sum(1 for c in json.load(open(sys.argv[1]))["Client"].values() if c["name"].startswith("Client ")))' "$WORK/s.json")" == "$N" ] \
    || fail "not every client arrived once"

# ---- Logout drops the sign-in and keeps the data, and whose data it is
before=$(on_ok "$A" count Project)
on_ok "$A" logout
[ ! -e "$A/zorv.cookies" ] || fail "cookies kept"
expect_eq "$(on_ok "$A" settings user_loged_out)" "true" "signed out"
expect_eq "$(on_ok "$A" settings username)" "\"$EMAIL\"" "the store's user after logout"
expect_eq "$(on_ok "$A" count Project)" "$before" "courses after logout"
on_ok "$A" queue | json_check 'rows == []' "queue after logout"
on "$A" sync
expect_eq "$rc" 4 "sync after logout"
echo ok
