# Bad input exits 2 with one line on stderr and leaves the store as it was; a store that cannot
# be used exits 1 naming its path and is left untouched.
set -euo pipefail
source "$(dirname "$0")/lib.bash"

ok init >/dev/null
ID=$(ok info | python3 -c 'import json,sys; print(json.load(sys.stdin)["identifier"])')
P=$(ok add Project name=Course)
TAG=$(ok add Tag name=red)
E=$(ok add TimeEntry desc=Reading hours=1 dateUTC=2024-03-01 relatedProject="$P")

snapshot() {
    for entity in Project Tag Task TimeEntry; do "$CLI" --store "$STORE" list "$entity"; done
}
before=$(snapshot)

bad() { # description, then the arguments
    local what=$1
    shift
    run "$@"
    [ "$rc" -eq 2 ] || fail "$what: exit $rc, expected 2"
    one_short_line "$what"
    grep -q '^zorv-cli: ' "$WORK/err" || fail "$what: message"
    [ ! -s "$WORK/out" ] || fail "$what: wrote to stdout"
}

bad "no command"
bad "unknown command" frobnicate
bad "unknown option" --verbose info
bad "unknown entity" add Course name=x
bad "unknown field" add Project colour=red
bad "no equals sign" add Project name
bad "no fields" add Project
bad "field given twice" add Project name=a nameForUpdate=b
bad "edit value given twice" add Expense preTaxAmount=1 preTaxAmount=2
bad "edit value that is no number" add Expense taxRateForUpdate=abc
bad "edit value of another entity" add Project preTaxAmount=1
bad "decimal with comma" add Project budget=12,5
bad "int32 out of range" add Task level=2147483648
bad "integer with fraction" add Task level=1.5
bad "not a finite number" add Task effort=nan
bad "boolean word" add Project complete=yes
bad "no such day" add Task dueDateUTC=2024-02-30
bad "no such hour" add Task dueDateUTC=2024-03-01T24:00:00Z
bad "local time" add Task dueDateUTC=2024-03-01T10:00:00
bad "base64" add QueuedOperation parameters=%%%
bad "link to another entity" add Task relatedProject="$TAG"
bad "link to a missing record" add Task relatedProject="x-coredata://$ID/Project/p99"
bad "link to another store" add Task relatedProject="x-coredata://00000000-0000-0000-0000-000000000000/Project/p1"
bad "link that is no URI" add Task relatedProject=course
bad "one bad tag of two" add TimeEntry desc=x relatedTags="$TAG,$P"
bad "empty member of a list" add TimeEntry relatedTags="$TAG,"
bad "set with a bad value" set "$E" hours=many
bad "set of a missing record" set "x-coredata://$ID/TimeEntry/p99" hours=2
bad "set without fields" set "$E"
bad "delete of no URI" delete "$P/extra"
bad "predicate that does not parse" list TimeEntry --where 'hours >'
bad "predicate with an unknown field" count TimeEntry --where 'minutes = 1'
bad "predicate through a to-many link" list Project --where 'relatedTasks.name = "x"'
bad "unknown sort key" list TimeEntry --sort minutes
bad "sort direction" list TimeEntry --sort hours:down
bad "negative limit" list TimeEntry --limit -1
bad "offset that is no number" list TimeEntry --offset ten
bad "option without value" list TimeEntry --where
bad "sort on count" count TimeEntry --sort hours
bad "store option without folder" --store
bad "show without URI" show
bad "wire of no URI" wire course
bad "import without file" import TimeEntry
bad "number field against text" list TimeEntry --where 'hours < "abc"'
bad "LIKE on a number field" count TimeEntry --where 'hours LIKE "1*"'
bad "parentheses nested too deeply" count TimeEntry --where "$(printf '(%.0s' $(seq 9300))hours = 1$(printf ')%.0s' $(seq 9300))"
bad "LIKE pattern over 50000 bytes" list TimeEntry --where "desc LIKE \"$(head -c 50001 /dev/zero | tr '\0' '*')\""
bad "predicate that is no UTF-8" count TimeEntry --where "$(printf 'desc = "\xff"')"
bad "offset beyond 64 bits" list TimeEntry --offset 18446744073709551615
bad "limit beyond 64 bits" list TimeEntry --limit 18446744073709551615
bad "limit beyond signed 64 bits" list TimeEntry --limit 9223372036854775808

# The text given back is cut short and escaped: a huge name, terminal escapes, a direction
# override, bytes that are no UTF-8, a character cut at the limit.
long=$(head -c 120000 /dev/zero | tr '\0' n)
bad "huge field name" add Project "$long=x"
bad "huge field name in a predicate" count TimeEntry --where "$long = 1"
bad "huge sort key" list TimeEntry --sort "$long"
bad "huge value" add Project "budget=$long"
bad "terminal escape in a field name" add Project "$(printf '\e]0;owned\a\e[31mred')=x"
bad "escape in an unknown command" "$(printf 'go\e[2J')"
bad "direction override in an entity" add "$(printf 'Tag\u202etxt.exe')" name=x
bad "no UTF-8 in an option" list TimeEntry --offset "$(printf '\xff\xfe1')"
bad "character cut at the limit" add Project "$(for _ in $(seq 200); do printf 'é'; done)=x"
bad "newline in a date" chart --type time --group course --step day --from "$(printf '2024\n03-01')" --to 2024-03-02
bad "2000 sort keys" list TimeEntry $(for _ in $(seq 2000); do printf -- '--sort hours '; done)

expect_eq "$(snapshot)" "$before" "store after bad input"

# Hostile but sound predicates run: long chains, paths after ANY, the largest offset.
terms=$(for i in $(seq 100); do printf 'hours = %s OR ' "$((i + 10))"; done)
expect_eq "$(ok count TimeEntry --where "${terms}hours = 1")" 1 "chain of 101 terms"
expect_eq "$(ok count TimeEntry --where "${terms//OR/AND}hours = 1" | tr -d '\n')" 0 "chain of 101 terms joined by AND"
expect_eq "$(ok count Project --where 'ANY relatedTasks.relatedProject = NULL')" 0 "to-one link after ANY"
expect_eq "$(ok count TimeEntry --where 'ANY relatedAttachmentsInfo.relatedProject.name = "Course"')" 0 "key path after ANY"
expect_eq "$(ok list TimeEntry --offset 9223372036854775807 --limit 9223372036854775807)" "" "largest offset"

# Store failures: not a SQLite file, a folder that is a file, a locked store.
mkdir "$WORK/other"
printf 'not a database' >"$WORK/other/zorv.sqlite"
for args in "--store $WORK/other info" "--store $WORK/other/zorv.sqlite init"; do
    set +e
    # shellcheck disable=SC2086
    "$CLI" $args >"$WORK/out" 2>"$WORK/err"
    rc=$?
    set -e
    [ "$rc" -eq 1 ] || fail "$args: exit $rc"
    grep -q "$WORK/other/zorv.sqlite" "$WORK/err" || fail "$args: message names no path"
done
expect_eq "$(cat "$WORK/other/zorv.sqlite")" "not a database" "refused file"

python3 - "$STORE/zorv.sqlite" <<'EOF' &
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("PRAGMA locking_mode=EXCLUSIVE")
con.execute("BEGIN EXCLUSIVE")
open(sys.argv[1] + ".held", "w").close()
time.sleep(30)
EOF
holder=$!
for _ in $(seq 100); do [ -e "$STORE/zorv.sqlite.held" ] && break; sleep 0.1; done
run add Tag name=blue
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
[ "$rc" -eq 1 ] || fail "locked store: exit $rc"
grep -q "$STORE/zorv.sqlite.*locked" "$WORK/err" || fail "locked store: message"
rm -f "$STORE/zorv.sqlite.held"
expect_eq "$(snapshot)" "$before" "store after the lock"
echo "ok"
