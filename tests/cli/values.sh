# Edit values as fields of add and set, the display values of show under two locales and the
# settings, and the change record of wire.
set -euo pipefail
source "$(dirname "$0")/lib.bash"
export TZ=UTC

P=$(ok add Project name=Course)
TASK=$(ok add Task name=Essay relatedProject="$P" dueDateUTC=2024-03-01 percentageComplete=50)
RED=$(ok add Tag name=red)
E=$(ok add TimeEntry desc=Reading hours=1.5 dateUTC=2024-03-02 startTime=36000 relatedProject="$P" \
    relatedTask="$TASK" relatedTags="$RED")

# Edit values keep the dependent fields in step and apply in the order given.
# Columns: fields of add | fields of a following set | check of the stored record.
n=0
while IFS='|' read -r add set check; do
    n=$((n + 1))
    day=$(printf '2024-04-%02d' "$n") # tells the rows apart
    # shellcheck disable=SC2086
    U=$(ok add Expense dateUTC="$day" relatedProject="$P" $add)
    # shellcheck disable=SC2086
    [ -z "$set" ] || ok set "$U" $set >/dev/null
    ok list Expense --where "dateUTC = date(\"$day\")" | json_check "$check" "row $n: add $add; set $set"
done <<'EOF'
amount=121 taxRate=21|taxRateForUpdate=10|row["amount"] == 110 and row["taxRate"] == 10
amount=121 taxRate=21|taxRateForUpdate=0|row["amount"] == 100 and row["taxRate"] == 0
amount=121 taxRate=21|preTaxAmount=200|row["amount"] == 242 and row["taxRate"] == 21
taxRate=10 preTaxAmount=50||row["amount"] == 55
preTaxAmount=50 taxRate=10||row["amount"] == 50 and row["taxRate"] == 10
expenseType=1 mileageRate=0.5 quantityForUpdate=100||row["amount"] == 50 and row["quantity"] == 100 and row["baseMileageRate"] == 0.5
expenseType=1 mileageRate=0.5 startValue=100 endValue=150||row["amount"] == 25 and row["quantity"] == 50
expenseType=1 mileageRate=0.5 quantityForUpdate=100|mileageRate=0.4|row["amount"] == 40 and row["quantity"] == 100
amount=10|descForUpdate=Ébène|row["desc"] == "Ébène" and row["normalizedDesc"] == "ebene"
EOF
ok add Tag nameForUpdate=Ünïon >/dev/null
ok list Tag --where 'name = "Ünïon"' | json_check 'row["normalizedName"] == "union"' "name as edit value"

# An end below the start leaves the mileage without distance and amount: refused.
M=$(ok add Expense expenseType=1 mileageRate=0.5 startValue=100 endValue=150 dateUTC=2024-03-05 relatedProject="$P")
refused '{"amount":"Mandatory"}' set "$M" endValue=80

X=$(ok add Expense desc=Books amount=121 taxRate=21 dateUTC=2024-03-05 relatedProject="$P")

# show: the display values that apply to the entity, in the locale of the environment.
show_check() { # locale, URI, Python check over `v`
    LC_ALL=$1 "$CLI" --store "$STORE" show "$2" >"$WORK/out" 2>"$WORK/err" || fail "show $2 under $1"
    json_check "(lambda v: $3)(row)" "show $2 under $1" <"$WORK/out"
}
NBSP=$'\u00a0'
NNBSP=$'\u202f'
show_check en_US.UTF-8 "$E" 'v["dateForDisplay"] == "Mar 2, 2024" and v["hoursForDisplay"] == "1:30"
    and v["startTimeForDisplay"] == "10:00'"$NNBSP"'AM" and v["projectTask"] == "Course \u2192 Essay"
    and v["tagNames"] == ["red"] and v["isCurrentTimeEntry"] is False and "amountForDisplay" not in v'
show_check de_DE.UTF-8 "$E" 'v["dateForDisplay"] == "02.03.2024" and v["startTimeForDisplay"] == "10:00"'
show_check en_US.UTF-8 "$X" 'v["amountForDisplay"] == "$121.00" and v["preTaxAmount"] == "100"
    and v["preTaxAmountForDisplay"] == "$100.00" and v["taxRateForDisplay"] == "21%" and "hoursForDisplay" not in v'
show_check de_DE.UTF-8 "$X" 'v["amountForDisplay"] == "121,00'"$NBSP"'€" and v["dateForDisplay"] == "05.03.2024"'
show_check en_US.UTF-8 "$TASK" 'v["metadataForDisplay"] == "Mar 1, 2024, 50%" and v["isComplete"] is False'
show_check de_DE.UTF-8 "$TASK" 'v["metadataForDisplay"] == "01.03.2024, 50%"'
show_check en_US.UTF-8 "$M" 'v["quantityForDisplay"] == "50 km" and v["mileageRateForDisplay"] == "$0.50"'

# The user's settings: decimal time, currency symbol, mileage unit.
ok settings local_display_time_as_number true >/dev/null
ok settings local_base_currency '£' >/dev/null
ok settings local_mileage_unit mi >/dev/null
show_check en_US.UTF-8 "$E" 'v["hoursForDisplay"] == "1.5"'
show_check de_DE.UTF-8 "$E" 'v["hoursForDisplay"] == "1,5"'
show_check en_US.UTF-8 "$X" 'v["amountForDisplay"] == "£121.00"'
show_check en_US.UTF-8 "$M" 'v["quantityForDisplay"] == "50 mi"'

# wire: the change record, references by name while they have no server key.
ok wire "$E" | json_check 'row == {"approved_level": "", "date": "2024-03-02", "description": "Reading",
    "hours": "1.500000", "non_billable": "false", "project_name": "Course", "start_time": "36000",
    "tags": "red", "task_name": "Essay"}' "wire of a time entry"
ok wire "$X" | json_check 'row["amount"] == "121" and row["tax_rate"] == "21" and row["date"] == "2024-03-05"' "wire of an expense"
PERSON=$(ok add Person name=Ann)
run wire "$PERSON"
expect_eq "$rc" 2 "wire of a record without a service"
run show "x-coredata://nowhere/TimeEntry/p1"
expect_eq "$rc" 2 "show of no record"
echo "ok"
