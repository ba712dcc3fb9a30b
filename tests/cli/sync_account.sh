#!/usr/bin/env bash
# The account side of a sign-in through zorv-cli against the project's own zorv-service: the
# remote settings are stored, another user or an account reset on the service empties the
# local store and pulls the account's lists afresh; and changes queued by processes running at
# the same moment are numbered apart and in order.
set -euo pipefail
source "$(dirname "$0")/lib.bash"
source "$(dirname "$0")/sync_service.bash"
A=$WORK/a
OTHER=other@example.org
printf '%s\n' "$PASSWORD" | "$SERVICE_BIN" user add "$OTHER" >/dev/null
"$SERVICE_BIN" settings "$EMAIL" mileage_unit mi >/dev/null
"$SERVICE_BIN" settings "$EMAIL" weekend_days 5,6 >/dev/null
start_service

login_as() { # store email
    printf '%s\n' "$PASSWORD" | "$CLI" --store "$1" login "$BASE" "$2" >"$WORK/out" 2>"$WORK/err" \
        || fail "login of $1 as $2: $(cat "$WORK/err")"
}
names() { # store entity
    on_ok "$1" list "$2" --where "entityDeleted = 0" | python3 -c '
import json, sys
print(",".join(sorted(json.loads(l)["name"] for l in sys.stdin if l.strip())))'
}

# ---- Signing in loads the account's settings
login_as "$A" "$EMAIL"
expect_eq "$(on_ok "$A" settings mileage_unit)" '"mi"' "mileage unit from the service"
on_ok "$A" settings weekend_days | grep -q '7' || fail "weekend days not stored: $(cat "$WORK/out")"
[ -n "$(on_ok "$A" settings remote_identity_token)" ] || fail "no identity token stored"
on_ok "$A" add Client name=OfA >/dev/null
on "$A" sync
expect_eq "$rc" 0 "sync as $EMAIL ($(cat "$WORK/err"))"

# The other account has lists of its own on the service.
B=$WORK/b
login_as "$B" "$OTHER"
on_ok "$B" add Client name=OfB1 >/dev/null
on_ok "$B" add Client name=OfB2 >/dev/null
on "$B" sync
expect_eq "$rc" 0 "sync as $OTHER"

# ---- Another user on the same store: emptied, then rebuilt from that account's lists
on_ok "$A" add Client name=Unsent >/dev/null
login_as "$A" "$OTHER"
grep -q "emptied" "$WORK/err" || fail "no word of the emptied store: $(cat "$WORK/err")"
expect_eq "$(on_ok "$A" settings username)" "\"$OTHER\"" "user after the second sign-in"
expect_eq "$(names "$A" Client)" "OfB1,OfB2" "clients after signing in as $OTHER"
on_ok "$A" queue | json_check 'rows == []' "queue of the emptied store"
expect_eq "$(on_ok "$A" settings mileage_unit)" '"km"' "mileage unit of the other account"

# ---- The account reset on the service: the same user's next sign-in empties the store
login_as "$A" "$EMAIL"
expect_eq "$(names "$A" Client)" "OfA" "clients back as $EMAIL"
before=$(on_ok "$A" settings remote_identity_token)
"$SERVICE_BIN" user reset-data "$EMAIL" >/dev/null
login_as "$A" "$EMAIL"
grep -q "changed on the service" "$WORK/err" || fail "no word of the reset account: $(cat "$WORK/err")"
expect_eq "$(names "$A" Client)" "" "clients after the account reset"
[ "$(on_ok "$A" settings remote_identity_token)" != "$before" ] || fail "the new identity token was not stored"

# ---- Concurrent adds: distinct numbers, in the order they were stored
stop_service
pids=()
for i in $(seq 1 8); do
    "$CLI" --store "$A" add Client name="Parallel $i" >/dev/null 2>"$WORK/err$i" &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail "a concurrent add failed: $(cat "$WORK"/err*)"; done
on_ok "$A" queue | json_check '[r["sequence_number"] for r in rows] == list(range(1, 9))' "numbers of concurrent adds"
