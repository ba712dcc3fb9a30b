# import merges a list answer of the service as a pull does: created, updated and deleted
# counts, links to courses, tasks and tags, and the entity's sync date.
set -euo pipefail
source "$(dirname "$0")/lib.bash"

cat >"$WORK/first.json" <<'EOF'
{"time_cells": [
  {"key": "A", "description": "Reading", "hours": 1.5, "date": "2024-05-02", "project_key": "PK",
   "project_name": "Imported", "task_key": "TK", "task_name": "Essay", "tags": ["red", "blue"]},
  {"key": "B", "description": "Writing", "hours": 2, "date": "2024-05-03", "project_key": "PK",
   "project_name": "Imported", "tags": ["red"]},
  {"key": "C", "description": "Gone", "deleted": true}],
 "modification_date": "2024-05-04 10:00:00"}
EOF
cat >"$WORK/second.json" <<'EOF'
{"time_cells": [
  {"key": "A", "description": "Rereading", "hours": 1.5, "date": "2024-05-02", "project_key": "PK",
   "project_name": "Imported"},
  {"key": "B", "deleted": "true"}],
 "modification_date": "2024-05-05 10:00:00"}
EOF
counts() { python3 -c 'import json,sys; r=json.load(sys.stdin); print(r["created"], r["updated"], r["deleted"])'; }

expect_eq "$(ok import TimeEntry "$WORK/first.json" | counts)" "2 0 0" "first import"
expect_eq "$(ok settings TimeEntry)" '"2024-05-04 10:00:00"' "sync date"
ok list TimeEntry --where 'key = "A"' | json_check 'row["desc"] == "Reading" and row["hours"] == 1.5
    and len(row["relatedTags"]) == 2 and "relatedTask" in row and "relatedProject" in row' "imported entry"
expect_eq "$(ok count Project --where 'key = "PK" AND name = "Imported"')" 1 "course stub"
expect_eq "$(ok count Task --where 'key = "TK" AND relatedProject.key = "PK"')" 1 "task stub"
expect_eq "$(ok count Tag)" 2 "tags"

# The same answer again changes nothing.
before=$(store_dump)
expect_eq "$(ok import time_cells "$WORK/first.json" | counts)" "0 2 0" "second import of the same answer"
[ "$(store_dump)" == "$before" ] || fail "the same answer changed the store"

expect_eq "$(ok import TimeEntry - <"$WORK/second.json" | counts)" "0 1 1" "update and deletion"
ok list TimeEntry | json_check 'len(rows) == 1 and row["desc"] == "Rereading" and "relatedTags" not in row' "after the second answer"
expect_eq "$(ok settings TimeEntry)" '"2024-05-05 10:00:00"' "sync date after the second answer"

# Another entity by its list name; links to clients arrive as stubs too.
cat >"$WORK/projects.json" <<'EOF'
{"projects": [{"key": "P2", "name": "Chemistry", "client_key": "CL", "client_name": "Acme"}],
 "modification_date": "2024-05-06 10:00:00"}
EOF
expect_eq "$(ok import projects "$WORK/projects.json" | counts)" "1 0 0" "course list"
expect_eq "$(ok count Project --where 'relatedClient.name = "Acme"')" 1 "client stub"

# Amounts keep the digits of the answer; a value beyond its field is left unset; the same key
# twice is one record; a sync date in another form is not stored.
cat >"$WORK/expenses.json" <<'EOF'
{"expenses": [
  {"key": "X1", "amount": 12345678901234567.89, "tax_rate": 0.1, "type": 4294967296},
  {"key": "X2", "amount": 1},
  {"key": "X2", "amount": 2}],
 "modification_date": "2024-05-06T10:00:00Z"}
EOF
expect_eq "$(ok import Expense "$WORK/expenses.json" | counts)" "2 0 0" "expenses"
ok list Expense --where 'key = "X1"' | grep -q '"amount":12345678901234567.89,' || fail "exact amount"
ok list Expense --where 'key = "X1"' | grep -q '"taxRate":0.1,' || fail "exact tax rate"
ok list Expense --where 'key = "X1"' | json_check '"expenseType" not in row' "type beyond its field"
ok list Expense --where 'key = "X2"' | json_check 'len(rows) == 1 and row["amount"] == 2' "last of a repeated key"
run settings Expense
[ "$rc" -eq 1 ] && grep -q "no setting Expense" "$WORK/err" || fail "sync date in another form stored"

# Unusable answers: exit 2, nothing written, the sync date kept.
printf '{"time_cells": [' >"$WORK/broken.json"
printf '[{"key": "A"}]' >"$WORK/array.json"
printf '{"tasks": [], "modification_date": "2025-01-01 00:00:00"}' >"$WORK/other.json"
printf '{"time_cells": {"key": "A"}, "modification_date": "2025-01-01 00:00:00"}' >"$WORK/notalist.json"
printf '{"time_cells": [{"key": "N1"}, {"key": "N2"}], "modification_date": "2025-01-01 00:00:00"} x' >"$WORK/trailing.json"
printf '{"time_cells": [\e[2J\e]0;owned\a' >"$WORK/escapes.json"
before=$(store_dump)
while IFS='|' read -r entity file what; do
    run import "$entity" "$WORK/$file"
    [ "$rc" -eq 2 ] || fail "$what: exit $rc"
    one_short_line "$what"
    grep -q '^zorv-cli: ' "$WORK/err" || fail "$what: message"
    [ ! -s "$WORK/out" ] || fail "$what: wrote to stdout"
done <<'EOF'
TimeEntry|broken.json|not JSON
TimeEntry|array.json|not an object
TimeEntry|other.json|no list of the entity
TimeEntry|notalist.json|list that is no array
TimeEntry|trailing.json|records before text that is not JSON
TimeEntry|escapes.json|terminal escapes in text that is not JSON
TimeEntry|missing.json|no such file
Tag|other.json|tags are not a list of their own
Course|other.json|unknown entity
EOF
[ "$(store_dump)" == "$before" ] || fail "a refused import changed the store"
expect_eq "$(ok settings TimeEntry)" '"2024-05-05 10:00:00"' "sync date after refused imports"
echo "ok"
