#!/usr/bin/env bash
# Changes that must reach the project's own zorv-service through zorv-cli however they were
# made: before the store's first sign-in, while signed out, as tags made or renamed while signed
# in, and as a one-field edit racing another store's edit of another field of the same record.
set -euo pipefail
source "$(dirname "$0")/lib.bash"
source "$(dirname "$0")/sync_service.bash"
A=$WORK/a
B=$WORK/b
start_service

service_list() { # list name: its live records as JSON Lines
    local jar=$WORK/svcjar token
    curl -s -c "$jar" -o "$WORK/form" "$BASE/mobile?lang=en&appid=test"
    token=$(sed -n 's/.*name="csrf_token" value="\([0-9a-f]*\)".*/\1/p' "$WORK/form")
    curl -s -b "$jar" -c "$jar" -o /dev/null -d "csrf_token=$token" -d "email=$EMAIL" --data-urlencode "password=$PASSWORD" \
        "$BASE/mobile/login"
    curl -s -b "$jar" -d 'lang=en' "$BASE/$1/list" | python3 -c '
import json, sys
for r in json.load(sys.stdin)[sys.argv[1]]: print(json.dumps(r))' "$1"
}

# ---- Made before the first sign-in: queued at the sign-in and sent
maths=$(on_ok "$A" add Project name=Maths)
on_ok "$A" add TimeEntry hours=1.5 dateUTC=2026-03-02 desc=Reading relatedProject="$maths" >/dev/null
on "$A" queue
expect_eq "$rc" 4 "no queue before a sign-in"
login "$A"
on_ok "$A" queue | json_check 'rows == []' "the sign-in sent what the store held"
service_list projects | json_check '[r["name"] for r in rows] == ["Maths"]' "course made before the first sign-in"
service_list time_cells | json_check 'len(rows) == 1 and row["description"] == "Reading" and row["hours"] == 1.5' \
    "entry made before the first sign-in"
on "$A" sync
expect_eq "$rc" 0 "sync after the first sign-in ($(cat "$WORK/err"))"
expect_eq "$(on_ok "$A" count Project)" 1 "courses after the first sync (no copy pulled)"

# ---- Made while signed out: kept queued, refused to sync, sent at the next sign-in
on_ok "$A" logout
on_ok "$A" add Client name=Offline >/dev/null
on_ok "$A" set "$maths" notes=written-offline >/dev/null
on_ok "$A" queue | json_check 'len(rows) == 2 and [r["title"] for r in rows] == ["Client (Create)", "Project (Update)"]' \
    "changes made while signed out are queued"
on "$A" sync
expect_eq "$rc" 4 "sync while signed out"
grep -q "signed out" "$WORK/err" || fail "no word of the sign-out: $(cat "$WORK/err")"
login "$A"
on "$A" sync
expect_eq "$rc" 0 "sync after signing in again ($(cat "$WORK/err"))"
service_list clients | json_check '[r["name"] for r in rows] == ["Offline"]' "client made while signed out"
service_list projects | json_check 'row["notes"] == "written-offline"' "edit made while signed out"

# ---- Tags made and renamed while signed in travel inside their records
exam=$(on_ok "$A" add Tag name=exam)
on_ok "$A" set "$maths" relatedTags="$exam" >/dev/null
on "$A" sync
expect_eq "$rc" 0 "sync of a new tag ($(cat "$WORK/err"))"
service_list projects | json_check 'row["tags"] == ["exam"]' "the course carries the new tag"
on_ok "$A" set "$exam" name=final >/dev/null
on_ok "$A" queue | json_check '[(r["entity"], r["type"]) for r in rows] == [("Project", "Update")]' "a rename edits the tagged records"
on "$A" sync
expect_eq "$rc" 0 "sync of a renamed tag ($(cat "$WORK/err"))"
service_list projects | json_check 'row["tags"] == ["final"]' "the course carries the renamed tag"
on_ok "$A" add Client name=AfterTags >/dev/null
on "$A" sync
expect_eq "$rc" 0 "sync after the tags"
service_list clients | json_check '"AfterTags" in [r["name"] for r in rows]' "later changes are not blocked"

# ---- One field edited on each store: neither undoes the other
login "$B"
physics=$(on_ok "$A" add Project name=Physics)
on "$A" sync
on "$B" sync
expect_eq "$rc" 0 "sync of the second store"
entryA=$(uri_of "$A" TimeEntry desc Reading)
entryB=$(uri_of "$B" TimeEntry desc Reading)
on_ok "$A" set "$entryA" relatedProject="$physics" >/dev/null
on_ok "$B" set "$entryB" hours=2.25 >/dev/null
on_ok "$B" queue | json_check 'len(rows) == 1' "one queued edit"
on "$A" sync
expect_eq "$rc" 0 "sync of the move"
on "$B" sync
expect_eq "$rc" 0 "sync of the hours"
physicsKey=$(on_ok "$A" list Project --where 'name = "Physics"' | python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["key"])')
service_list time_cells | json_check "row['hours'] == 2.25 and row['project_key'] == '$physicsKey'" \
    "the entry keeps the move of one store and the hours of the other"
on "$A" sync
expect_same_records "$A" "$B"
echo ok
