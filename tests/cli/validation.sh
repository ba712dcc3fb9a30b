# add, set and delete ask the entity's validator first: a refusal exits 2 with the error
# dictionary as one JSON object on stderr and writes nothing.
set -euo pipefail
source "$(dirname "$0")/lib.bash"

uri_of() { # entity, predicate
    ok list "$1" --where "$2" | python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["uri"])'
}

P=$(ok add Project name=Física)
CHEM=$(ok add Project name=Chemistry)
OLD=$(ok add Project name=Old complete=true)
CLIENT=$(ok add Client name=Acme)
ok add Project name=Billed relatedClient="$CLIENT" >/dev/null
TASK=$(ok add Task name=Essay relatedProject="$P")
DONE=$(ok add Task name=Done percentageComplete=100 relatedProject="$P")
ok add Task name=Lab relatedProject="$CHEM" >/dev/null
OLD_TASK=$(ok add Task name=Notes relatedProject="$OLD")
E=$(ok add TimeEntry desc=Reading hours=1 dateUTC=2024-03-01 relatedProject="$P" relatedTask="$TASK")
X=$(ok add Expense desc=Books amount=10 dateUTC=2024-03-01 relatedProject="$P")

# An approved entry and the running clock's entry only arrive from the service.
cat >"$WORK/list.json" <<'EOF'
{"time_cells": [
  {"key": "AP", "description": "approved", "hours": 2, "date": "2024-03-04", "project_key": "PK",
   "project_name": "Imported", "approved_level": 1},
  {"key": "RUN", "description": "running", "hours": 1, "date": "2024-03-04", "project_key": "PK",
   "project_name": "Imported", "current": true, "clock_start": "2024-03-04 09:00:00"}],
 "modification_date": "2024-03-04 10:00:00"}
EOF
ok import TimeEntry "$WORK/list.json" >/dev/null
APPROVED=$(uri_of TimeEntry 'key = "AP"')
RUNNING=$(uri_of TimeEntry 'key = "RUN"')

START='Start date must be earlier than the end date'
while IFS='|' read -r expected args; do
    [ -n "$expected" ] || continue
    eval "refused '$expected' $args"
done <<EOF
{"project_key":"Mandatory"}|add TimeEntry hours=1 dateUTC=2024-03-01
{"date":"Mandatory","hours":"Mandatory"}|add TimeEntry desc=x relatedProject=$P
{"hours":"Mandatory"}|add TimeEntry hours=0 dateUTC=2024-03-01 relatedProject=$P
{"reason_fmt":"Project is archived"}|add TimeEntry hours=1 dateUTC=2024-03-01 relatedProject=$OLD
{"reason_fmt":"Task is complete"}|add TimeEntry hours=1 dateUTC=2024-03-01 relatedProject=$P relatedTask=$DONE
{"reason_fmt":"Already approved"}|add TimeEntry hours=1 dateUTC=2024-03-01 relatedProject=$P approvedLevel=1
{"name":"Duplicate"}|add Project name=fisica
{"name":"Mandatory"}|add Project budget=10
{"name":"Duplicate"}|add Task nameForUpdate=ESSAY relatedProject=$P
{"amount":"Mandatory"}|add Expense amount=0 dateUTC=2024-03-01 relatedProject=$P
{"amount":"Mandatory"}|add Expense expenseType=1 amount=0 dateUTC=2024-03-01 relatedProject=$P
{"description":"Mandatory"}|add LogEvent dateUTC=2024-03-01 relatedProject=$P
{"amount":"Mandatory","date":"Mandatory","key":"Mandatory","project_key":"Mandatory"}|add FixedIncome desc=x
{"value":"Field must be >= 0"}|add TaxRate name=zero value=0
{"end_date":"$START","start_date":"$START"}|add PersonCost amountPerHour=10 startDateUTC=2012-02-01 endDateUTC=2012-02-01
{"name":"Duplicate"}|set $CHEM name=FÍSICA
{"reason_fmt":"Already approved"}|set $APPROVED desc=changed
{"reason_fmt":"Already approved"}|set $APPROVED approvedLevel=0
{"reason_fmt":"Project is archived"}|set $E relatedProject=$OLD
{"reason_fmt":"Project is archived"}|set $OLD_TASK name=Renamed
{"hours":"Mandatory"}|set $E hours=
{"amount":"Mandatory"}|set $X preTaxAmount=
{"reason_fmt":"Project already has actuals reported"}|delete $P
{"reason_fmt":"Project has tasks defined"}|delete $CHEM
{"reason_fmt":"Task already has actuals reported"}|delete $TASK
{"reason_fmt":"Client is being used by a project"}|delete $CLIENT
{"reason_fmt":"Already approved"}|delete $APPROVED
EOF

# What the rules let through.
ok add Expense expenseType=1 quantity=10 amount=0 dateUTC=2024-03-01 relatedProject="$P" >/dev/null
ok add Task name=Essay relatedProject="$CHEM" >/dev/null
ok add TaxRate name=reduced value=7.5 >/dev/null
ok set "$P" name=Física notes=unchanged-name >/dev/null
ok set "$RUNNING" hours= >/dev/null
ok list TimeEntry --where 'key = "RUN"' | json_check '"hours" not in row' "running entry without hours"
ok delete "$DONE" >/dev/null
expect_eq "$(ok count Task --where 'name = "Done"')" 0 "deleted task"
echo "ok"
