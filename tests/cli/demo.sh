# The demonstration data from the command line: loaded into an empty store, refused over the
# user's own records, removed into an empty offline store; and an old store migrated on open.
set -euo pipefail
source "$(dirname "$0")/lib.bash"

ok demo status | json_check 'row["demo"] is False and set(row["counts"].values()) == {0}' "status of a new store"
ok demo load | json_check 'row["demo"] is True and row["counts"] == {"Project": 4, "Task": 13, "Tag": 8, "TimeEntry": 411, "Expense": 90}' "loaded counts"
running=$(ok settings runningTimerTimeEntryKey | tr -d '"')
ok list TimeEntry --where 'desc == "Working on the final project report"' | json_check "len(rows) == 1 and row['uri'] == '$running' and row['hours'] == 2.25" "clock on the final entry"
# Loading again replaces the demonstration data rather than adding to it.
ok demo load | json_check 'row["counts"]["TimeEntry"] == 411' "second load"

ok demo remove | json_check 'row["demo"] is False and set(row["counts"].values()) == {0} and "runningEntry" not in row' "removed"
expect_eq "$(ok settings introScreenDisplayed)" "true" "intro done"
run settings demo_data
expect_eq "$rc" 1 "demo_data removed"
expect_eq "$(ok settings local_mileage_unit)" '"km"' "offline defaults"

ok add Tag name=mine >/dev/null
before=$(store_dump)
for action in load remove; do
    run demo "$action"
    expect_eq "$rc" 2 "demo $action over own records"
    grep -q "holds records of its own" "$WORK/err" || fail "demo $action: no reason given"
    [ "$(store_dump)" == "$before" ] || fail "demo $action changed the store"
done
run demo
expect_eq "$rc" 2 "demo without an action"

# A load cut off by kill -9 leaves all of the demonstration data or none of it.
STORE=$WORK/killed
for delay in 0.05 0.2 0.5; do
    rm -rf "$STORE"
    "$CLI" --store "$STORE" demo load >/dev/null 2>&1 &
    pid=$!
    sleep "$delay"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    ok demo status | json_check 'row["counts"] in ({"Project": 0, "Task": 0, "Tag": 0, "TimeEntry": 0, "Expense": 0}, {"Project": 4, "Task": 13, "Tag": 8, "TimeEntry": 411, "Expense": 90})' "after kill -9 at $delay s"
done

# A store and settings left by an older release: legacy local dates only, data version 1.2.
STORE=$WORK/old
mkdir -p "$STORE"
"$CLI" --store "$STORE" init >/dev/null
# 2024-03-04 23:30 in New York is 2024-03-05 04:30 UTC.
sqlite3 "$STORE/zorv.sqlite" "INSERT INTO ZTIMEENTRY (Z_PK, ZDATETIME, ZHOURS) VALUES (1, $(( $(date -u -d '2024-03-05 04:30' +%s) - 978307200 )), 2);
UPDATE Z_PRIMARYKEY SET Z_MAX = 1 WHERE Z_NAME = 'TimeEntry';"
cat >"$STORE/settings.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>username</key><string>ann@example.org</string>
<key>dataModelVersion</key><string>1.2</string>
<key>appVersionNumber</key><string>1.0.15</string>
</dict></plist>
PLIST
TZ=America/New_York ok list TimeEntry | json_check "row['dateUTC'] == $(( $(date -u -d '2024-03-04' +%s) - 978307200 ))" "legacy date copied to its local day"
expect_eq "$(ok settings dataModelVersion)" '"1.8"' "data version advanced"
