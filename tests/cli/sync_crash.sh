#!/usr/bin/env bash
# The client killed (kill -9) at seeded random moments while it pushes many operations to a
# running service; syncing again must leave every record on the service exactly once.
# More seeds: ZORV_CRASH_SEEDS="1 2 3 4 5 ..." bash sync_crash.sh build/bin/zorv-cli
set -euo pipefail
source "$(dirname "$0")/lib.bash"
source "$(dirname "$0")/sync_service.bash"
A=$WORK/a
OPS=${ZORV_CRASH_OPS:-10}
start_service
login "$A"

for seed in ${ZORV_CRASH_SEEDS:-11 29}; do
    RANDOM=$seed
    course=$(on_ok "$A" add Project name="Course $seed")
    queue_entries() { # $1 first number, $2 last
        for i in $(seq "$1" "$2"); do
            on_ok "$A" add TimeEntry hours="$i" dateUTC=2026-03-02 desc="s$seed-$i" relatedProject="$course" >/dev/null
        done
    }
    queue_entries 1 "$OPS"
    total=$OPS
    # Offline edits of some of them, so that updates and deletes are cut off too.
    on_ok "$A" set "$(uri_of "$A" TimeEntry desc "s$seed-1")" hours=99 >/dev/null
    on_ok "$A" delete "$(uri_of "$A" TimeEntry desc "s$seed-2")" >/dev/null
    kills=0
    # A quiet machine may finish the whole push before the first kill: then more work is queued
    # and the kills come sooner, until one lands mid-sync.
    window=300
    for round in 1 2 3 4 5 6; do
        for attempt in $(seq 1 40); do
            "$CLI" --store "$A" sync >/dev/null 2>"$WORK/crash.err" &
            pid=$!
            delay=$((RANDOM % window))
            sleep "$(printf '0.%03d' "$delay")"
            if kill -9 "$pid" 2>/dev/null; then
                kills=$((kills + 1))
            fi
            { wait "$pid" || true; } 2>/dev/null
            [ -n "$(on_ok "$A" queue)" ] || break
        done
        [ "$kills" -eq 0 ] || break
        queue_entries $((total + 1)) $((total + OPS))
        total=$((total + OPS))
        window=$((window / 2 + 1))
    done
    [ "$kills" -gt 0 ] || fail "seed $seed: the client was never killed mid-sync"
    on "$A" sync
    expect_eq "$rc" 0 "seed $seed: the sync after the crashes ($(tail -1 "$WORK/err"))"
    on_ok "$A" queue | json_check 'rows == []' "seed $seed: queue left"
    on "$A" sync # the pull that brings the others' changes back, if any
    store_records "$A" >"$WORK/a.json"
    service_records >"$WORK/s.json"
    cmp -s "$WORK/a.json" "$WORK/s.json" || fail "seed $seed: the store and the service differ: $(diff "$WORK/a.json" "$WORK/s.json")"
    python3 - "$WORK/s.json" "$seed" "$total" <<'EOF' || fail "seed $seed: records lost or doubled"
import json, sys
entries = json.load(open(sys.argv[1]))["TimeEntry"].values()
seed, ops = sys.argv[2], int(sys.argv[3])
descs = sorted(e["desc"] for e in entries if e["desc"].startswith("s%s-" % seed))
want = sorted("s%s-%d" % (seed, i) for i in range(1, ops + 1) if i != 2)
if descs != want:
    sys.exit("got %s\nwant %s" % (descs, want))
one = [e for e in entries if e["desc"] == "s%s-1" % seed]
if one[0]["hours"] != 99:
    sys.exit("the update was lost: %s" % one)
EOF
    echo "seed $seed: $kills kills"
done
echo ok
