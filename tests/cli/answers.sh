# Answers that must be exact: number literals against decimal fields, charts kept to one calendar
# and a bounded number of periods, chart entities of this store only.
set -euo pipefail
source "$(dirname "$0")/lib.bash"
export TZ=UTC

P=$(ok add Project name=Course)
ok add Expense desc=a amount=121 dateUTC=2024-03-01 relatedProject="$P" >/dev/null
ok add Expense desc=b amount=22.5 dateUTC=2024-03-02 relatedProject="$P" >/dev/null
ok add Expense desc=c amount=0.01 dateUTC=2024-03-03 relatedProject="$P" >/dev/null
ok add TimeEntry desc=d hours=2.5 dateUTC=2024-03-03 relatedProject="$P" >/dev/null

# ---- literals read exactly for decimal fields, through the store and after ANY
while IFS='|' read -r where expected; do
    expect_eq "$(ok count Expense --where "$where")" "$expected" "$where"
done <<'EOF'
amount > 120.9999999999999999999|1
amount >= 120.9999999999999999999|1
amount >= 121.0000000000000000001|0
amount > 121.0000000000000000001|0
amount < 121.0000000000000000001|3
amount <= 120.9999999999999999999|2
amount = 121.0000000000000000000|1
amount > 22.49999999999999999999999|2
amount < 0.01000000000000000001|1
amount > 0.00999999999999999999|3
amount > 1.2e1|2
amount < 12345678901234567890123456789012345678|3
EOF
expect_eq "$(ok count Project --where 'ANY relatedExpenses.amount > 120.9999999999999999999')" 1 "decimal after ANY"
expect_eq "$(ok count TimeEntry --where 'hours > 2.49 AND hours < 2.51')" 1 "number field"
ok add Task name=t level=3 relatedProject="$P" >/dev/null
while IFS='|' read -r where expected; do
    expect_eq "$(ok count Task --where "$where")" "$expected" "$where"
done <<'EOF'
level > 2.9999999999999999999|1
level >= 3.0000000000000000001|0
level = 3.0000000000000000001|0
level != 3.0000000000000000001|1
level < 3.5|1
level IN {2.9999999999999999999, 3.0}|1
level < 1e30|1
level > -1e30|1
EOF
for literal in 1234567890123456789012345678901234567890 1e400 1e-400; do
    run count Expense --where "amount > $literal"
    [ "$rc" -eq 2 ] || fail "literal $literal: exit $rc, expected a refusal"
    one_short_line "literal $literal"
done

# ---- charts
chart() { run chart --type money --group course "$@"; }
chart --step month --from 1583-01-01 --to 1583-03-01
[ "$rc" -eq 0 ] || fail "chart from 1583: exit $rc"
json_check 'row["dateStrings"] == ["1583-01", "1583-02", "1583-03"]' "months of 1583" <"$WORK/out"
chart --step day --from 2000-01-01 --to 2027-05-18
[ "$rc" -eq 0 ] || fail "chart of 10000 days: exit $rc"
json_check 'len(row["dateStrings"]) == 10000' "10000 days" <"$WORK/out"

OTHER=$(python3 -c 'import sys; print(sys.argv[1].replace(sys.argv[1][13:49], "00000000-0000-0000-0000-000000000000"))' "$P")
while IFS='|' read -r what args; do
    eval "chart $args"
    [ "$rc" -eq 2 ] || fail "$what: exit $rc, expected 2"
    one_short_line "$what"
    [ ! -s "$WORK/out" ] || fail "$what: wrote to stdout"
done <<EOF
chart in the Julian years|--step month --from 1582-01-01 --to 1583-03-01
chart of year 0 to 9999|--step day --from 0000-01-01 --to 9999-12-31
chart of 10001 days|--step day --from 2000-01-01 --to 2027-05-19
chart of a course of another store|--step month --from 2024-03-01 --to 2024-03-31 --entity $OTHER --filter course
EOF
echo "ok"
