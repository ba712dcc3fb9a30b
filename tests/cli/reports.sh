# chart: series as JSON and the picture; report: CSV through the stored defaults, to a file or
# standard output. Bad input exits 2 and leaves no file behind.
set -euo pipefail
source "$(dirname "$0")/lib.bash"
export TZ=UTC

P=$(ok add Project name=Course)
LAB=$(ok add Project name=Lab)
TASK=$(ok add Task name=Essay relatedProject="$P")
RED=$(ok add Tag name=red)
ok add TimeEntry desc=Reading hours=1.5 dateUTC=2024-03-02 relatedProject="$P" relatedTask="$TASK" relatedTags="$RED" >/dev/null
ok add TimeEntry desc=Writing hours=2 dateUTC=2024-03-04 relatedProject="$P" >/dev/null
ok add TimeEntry desc=Titration hours=0.5 dateUTC=2024-03-04 relatedProject="$LAB" >/dev/null
ok add Expense desc=Books amount=12.5 dateUTC=2024-03-03 relatedProject="$P" >/dev/null

# ---- chart
ok chart --type time --group course --step day --from 2024-03-01 --to 2024-03-05 | json_check '
row["dateStrings"] == ["2024-03-01", "2024-03-02", "2024-03-03", "2024-03-04", "2024-03-05"]
and row["groupNames"] == ["Course", "Lab"]
and row["valuesByDate"] == {"Course": {"2024-03-02": 1.5, "2024-03-04": 2.0}, "Lab": {"2024-03-04": 0.5}}
and max(row["stackedValuesByDate"]["Course"]["2024-03-04"], row["stackedValuesByDate"]["Lab"]["2024-03-04"]) == 2.5
and row["totalValueByDate"] == {"2024-03-02": 1.5, "2024-03-04": 2.5} and row["maxValue"] == 2.5' "hours by course and day"
ok chart --type money --group course --step month --from 2024-03-01 --to 2024-03-31 | json_check '
row["dateStrings"] == ["2024-03"] and row["valuesByDate"] == {"Course": {"2024-03": 12.5}}' "amounts by month"
ok chart --type time --group task --step day --from 2024-03-01 --to 2024-03-05 --entity "$P" --filter course | json_check '
row["groupNames"] == ["(none)", "Essay"] and "Lab" not in row["valuesByDate"]' "chart of one course by task"
ok chart --type time --group course --step day --from 2024-03-01 --to 2024-03-05 --entity "$RED" --filter tag |
    json_check 'row["totalValueByDate"] == {"2024-03-02": 1.5}' "chart of one tag"

# Priced hours: cost rates and incomes count as they do in the library.
ok add PersonCost amountPerHour=10 >/dev/null
ok add VariableIncome variableIncomeType=0 amountPerUnit=20 relatedProject="$P" >/dev/null
ok chart --type time-and-money --group course --step day --from 2024-03-01 --to 2024-03-05 | json_check '
row["valuesByDate"] == {"Course": {"2024-03-02": 15.0, "2024-03-03": 12.5, "2024-03-04": 20.0}, "Lab": {"2024-03-04": 5.0}}' \
    "hours priced at the cost rate"
ok chart --type income --group course --step month --from 2024-03-01 --to 2024-03-31 | json_check '
row["valuesByDate"] == {"Course": {"2024-03": 70.0}, "Lab": {"2024-03": 0.0}}' "hours priced as income"

png_size() { python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read(24)
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
print("%dx%d" % struct.unpack(">II", data[16:24]))' "$1"; }
ok chart --type time --group course --step day --from 2024-03-01 --to 2024-03-05 --png "$WORK/bars.png" --size 800x600 >/dev/null
expect_eq "$(png_size "$WORK/bars.png")" 800x600 "bar picture"
ok chart --type time --group course --step month --from 2024-03-01 --to 2024-03-01 --png "$WORK/pie.png" --kind pie \
    | json_check 'row["groupNames"] == ["Course", "Lab"]' "pie series"
expect_eq "$(png_size "$WORK/pie.png")" 640x480 "pie picture"

# ---- report
ok report --format csv -o - >"$WORK/all.csv"
expect_eq "$(head -1 "$WORK/all.csv")" "Date,Course,Task,Description,Value" "default columns"
expect_eq "$(grep -c . "$WORK/all.csv")" 5 "header and four entries"
grep -q '^"Mar 3, 2024",Course,,Books,\$12.50$' "$WORK/all.csv" || fail "expense row"

expect_eq "$(ok report --format csv --from 2024-03-01 --to 2024-03-03 --columns 4,0,9 --no-expenses -o "$WORK/r.csv")" \
    "$WORK/r.csv" "printed path"
expect_eq "$(cat "$WORK/r.csv")" $'Date,Description,Value\n"Mar 2, 2024",Reading,1:30' "chosen options"
# The chosen options became the defaults.
expect_eq "$(ok settings ExportColumns | tr -d ' \n')" "[0,4,9]" "stored columns"
ok report --format csv -o - >"$WORK/again.csv"
expect_eq "$(head -1 "$WORK/again.csv")" "Date,Description,Value" "columns from the defaults"
grep -q Books "$WORK/again.csv" && fail "expenses should stay off"
ok report --format csv --expenses -o - | grep -q Books || fail "expenses switched back on"

ok report --format csv --entity "$LAB" -o - >"$WORK/lab.csv"
expect_eq "$(tail -n +2 "$WORK/lab.csv")" '"Mar 4, 2024",Titration,0:30' "report of one course"
LC_ALL=de_DE.UTF-8 "$CLI" --store "$STORE" report --format csv --columns 0,9 -o - 2>/dev/null | grep -q '^04.03.2024;2:00$' ||
    fail "decimal-comma locale: semicolons"

# The workbook is a compound document; the PDF reads back as text.
ok report --format xls -o "$WORK/out.xls" >/dev/null
[ "$(head -c 8 "$WORK/out.xls" | od -An -tx1 | tr -d ' \n')" = d0cf11e0a1b11ae1 ] || fail "xls: not a compound document"
ok report --format pdf --details --columns 0,3,9 -o "$WORK/out.pdf" >/dev/null
pdftotext "$WORK/out.pdf" - >"$WORK/out.txt"; grep -qw Essay "$WORK/out.txt" && grep -qw Lab "$WORK/out.txt" || { cat "$WORK/out.txt" >&2; fail "pdf: entry text missing"; }

# ---- bad input
mkdir "$WORK/folder" "$WORK/notastore"
printf 'not a database' >"$WORK/notastore/zorv.sqlite"
settings_before=$(ok settings)
while IFS='|' read -r what args; do
    eval "run $args"
    [ "$rc" -eq 2 ] || fail "$what: exit $rc, expected 2"
    grep -q '^zorv-cli: ' "$WORK/err" || fail "$what: message"
    [ ! -s "$WORK/out" ] || fail "$what: wrote to stdout"
done <<EOF
chart dates in the wrong order|chart --type time --group course --step day --from 2024-03-05 --to 2024-03-01
chart type|chart --type hours --group course --step day --from 2024-03-01 --to 2024-03-05
chart step|chart --type time --group course --step fortnight --from 2024-03-01 --to 2024-03-05
chart date|chart --type time --group course --step day --from 2024-3-1 --to 2024-03-05
chart without dates|chart --type time --group course --step day
chart entity of another kind|chart --type time --group course --step day --from 2024-03-01 --to 2024-03-05 --entity $TASK --filter course
chart entity without filter|chart --type time --group course --step day --from 2024-03-01 --to 2024-03-05 --entity $P
chart picture size|chart --type time --group course --step day --from 2024-03-01 --to 2024-03-05 --png $WORK/x.png --size 0x10
chart picture in no folder|chart --type time --group course --step day --from 2024-03-01 --to 2024-03-05 --png $WORK/none/x.png
chart size without picture|chart --type time --group course --step day --from 2024-03-01 --to 2024-03-05 --size 10x10
chart of a file that is no store|--store $WORK/notastore chart --type time --group course --step day --from 2024-03-01 --to 2024-03-05
chart of no store|--store $WORK/nostore chart --type time --group course --step day --from 2024-03-01 --to 2024-03-05
report dates in the wrong order|report --format csv --from 2024-03-05 --to 2024-03-01 -o $WORK/x.csv
report unknown column|report --format csv --columns 0,19 -o $WORK/x.csv
report column that is no number|report --format csv --columns 0,date -o $WORK/x.csv
report format|report --format docx -o $WORK/x.csv
report output in no folder|report --format csv -o $WORK/none/x.csv
report output that is a folder|report --format csv -o $WORK/folder
report switch both ways|report --format csv --time --no-time -o $WORK/x.csv
report entity that is no course|report --format csv --entity $TASK/9 -o $WORK/x.csv
report without output|report --format csv
EOF
[ ! -e "$WORK/x.png" ] && [ ! -e "$WORK/x.csv" ] && [ ! -e "$WORK/nostore" ] || fail "bad input left a file"
expect_eq "$(ok settings)" "$settings_before" "defaults after bad input"
echo "ok"
