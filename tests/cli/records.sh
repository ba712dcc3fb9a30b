# Store set-up and the life of records through the command line: add, list, set, delete, count.
set -euo pipefail
source "$(dirname "$0")/lib.bash"

# init creates the store and prints its path; ZORV_HOME is the default folder.
expect_eq "$(ok init)" "$STORE/zorv.sqlite" "init path"
[ -f "$STORE/zorv.sqlite" ] || fail "no store file"
expect_eq "$(ZORV_HOME=$WORK/home "$CLI" init)" "$WORK/home/zorv.sqlite" "ZORV_HOME store"

ok info | python3 -c '
import json, sys
info = json.load(sys.stdin)
assert info["path"].endswith("/store/zorv.sqlite"), info
assert len(info["identifier"]) == 36, info
assert len(info["counts"]) == 15 and set(info["counts"].values()) == {0}, info
' || fail "info of a new store"
ID=$(ok info | python3 -c 'import json,sys; print(json.load(sys.stdin)["identifier"])')

# Records with every kind of value and link.
P=$(ok add Project name="Émile Zola" budget=1234.50 complete=false)
expect_eq "$P" "x-coredata://$ID/Project/p1" "project URI"
TASK=$(ok add Task nameForUpdate=Essay relatedProject="$P" effort=2.5 level=3 dueDateUTC=2024-03-01)
RED=$(ok add Tag name=red)
BLUE=$(ok add Tag name=blue)
E1=$(ok add TimeEntry desc=Reading hours=1.5 dateUTC=2024-03-02T10:30:00Z relatedProject="$P" relatedTask="$TASK" \
    relatedTags="$RED,$BLUE" nonBillable=true)
E2=$(ok add TimeEntry desc=Writing hours=3 dateUTC=2024-03-01 relatedProject="$P")
ok add Expense desc=Books amount=19.99 taxRate=7 dateUTC=2024-03-05 relatedProject="$P" >/dev/null
PERSON=$(ok add Person name=Ann active=true) # no entity service: written directly
ok add QueuedOperation operationType=1 parameters=aGVsbG8= >/dev/null

ok list Project | json_check '
row["uri"] == "'"$P"'" and row["name"] == "Émile Zola" and row["normalizedName"] == "emilezola"
and row["budget"] == 1234.5 and row["complete"] is False and "relatedClient" not in row
and row["relatedTasks"] == ["'"$TASK"'"] and len(row["relatedTimeEntries"]) == 2' "project fields and links"
ok list Task | json_check 'row["name"] == "Essay" and row["normalizedName"] == "essay" and row["level"] == 3
and row["dueDateUTC"] == 730944000 and row["relatedProject"] == "'"$P"'"' "task fields"
ok list TimeEntry --where "desc = \"Reading\"" | json_check '
len(rows) == 1 and row["dateUTC"] == 731068200 and row["hours"] == 1.5 and row["nonBillable"] is True
and row["relatedTask"] == "'"$TASK"'" and row["relatedTags"] == ["'"$RED"'", "'"$BLUE"'"]' "time entry"
# Decimals keep their exact digits in the JSON text.
ok list Expense | grep -q '"amount":19.99,' || fail "decimal text"
ok list Person | json_check 'row["name"] == "Ann" and row["normalizedName"] == "ann" and row["active"] is True' "person"
ok list QueuedOperation | json_check 'row["parameters"] == "aGVsbG8=" and row["operationType"] == 1' "bytes as base64"

# Queries: predicates, sort keys (also through a link), offset and limit.
expect_eq "$(ok count TimeEntry)" 2 "count"
expect_eq "$(ok count TimeEntry --where 'hours > 2 AND dateUTC = date("2024-03-01")')" 1 "count with predicate"
expect_eq "$(ok count TimeEntry --where "relatedProject = \"$P\" AND ANY relatedTags.name = \"red\"")" 1 "link predicates"
ok list TimeEntry --sort hours:desc | json_check '[r["desc"] for r in rows] == ["Writing", "Reading"]' "sort desc"
ok list TimeEntry --sort dateUTC --offset 1 --limit 1 | json_check '[r["desc"] for r in rows] == ["Reading"]' "offset and limit"
ok list Task --sort relatedProject.name --limit 5 | json_check 'len(rows) == 1' "sort through a link"
expect_eq "$(ok list TimeEntry --limit 0)" "" "limit 0"

# set: fields, clearing, and links replaced in both directions.
ok set "$E1" desc=Rereading hours=2 relatedTags="$BLUE" relatedTask= >/dev/null
ok list TimeEntry --where 'desc = "Rereading"' | json_check '
row["uri"] == "'"$E1"'" and row["normalizedDesc"] == "rereading" and row["hours"] == 2
and row["relatedTags"] == ["'"$BLUE"'"] and "relatedTask" not in row' "edited entry"
ok list Tag --where 'name = "red"' | json_check '"relatedTimeEntries" not in row' "inverse of removed tag"
ok list Task | json_check '"relatedTimeEntries" not in row' "inverse of removed task"
ok set "$P" notes="line one" budget= >/dev/null
ok list Project | json_check 'row["notes"] == "line one" and "budget" not in row' "cleared field"
ok set "$PERSON" active=false >/dev/null
ok list Person | json_check 'row["active"] is False' "edited person"

# delete removes the record and its links.
ok delete "$E2" >/dev/null
expect_eq "$(ok count TimeEntry)" 1 "count after delete"
ok list Project | json_check 'row["relatedTimeEntries"] == ["'"$E1"'"]' "inverse after delete"
run delete "$E2"
expect_eq "$rc" 2 "deleting a deleted record"

# New keys never reuse a deleted one, also across runs.
E3=$(ok add TimeEntry desc=Again hours=1 dateUTC=2024-03-03 relatedProject="$P")
expect_eq "$E3" "x-coredata://$ID/TimeEntry/p3" "key after delete"
echo "ok"
