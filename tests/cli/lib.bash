# Shared helpers of the command-line tests; sourced, not run on its own.
CLI=${1:?usage: bash script.sh /path/to/zorv-cli}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
STORE=$WORK/store
unset ZORV_HOME

fail() {
    echo "FAIL: $*" >&2
    [ -s "$WORK/out" ] && { echo "--- stdout" >&2; cat "$WORK/out" >&2; }
    [ -s "$WORK/err" ] && { echo "--- stderr" >&2; cat "$WORK/err" >&2; }
    exit 1
}

# Runs the CLI on a given store folder; exit code in $rc, output in $WORK/out and $WORK/err.
on() { # store, then the arguments
    local store=$1
    shift
    set +e
    "$CLI" --store "$store" "$@" >"$WORK/out" 2>"$WORK/err"
    rc=$?
    set -e
}

# The same on the test store.
run() { on "$STORE" "$@"; }

# Runs a command that must succeed and prints its standard output.
ok() {
    run "$@"
    [ "$rc" -eq 0 ] || fail "exit $rc from: $*"
    cat "$WORK/out"
}

expect_eq() { # actual expected what
    [ "$1" == "$2" ] || fail "$3: expected '$2', got '$1'"
}

# Evaluates a Python expression over the JSON Lines of stdin bound to `rows` (a list) and `row` (the first).
json_check() { # expression description
    python3 -c '
import json, sys
rows = [json.loads(l) for l in sys.stdin if l.strip()]
row = rows[0] if rows else None
if not eval("(" + sys.argv[1] + "\n)"):
    sys.exit("check failed: " + sys.argv[2] + "\n" + json.dumps(rows, indent=1))
' "$1" "$2" || fail "$2"
}

# Every row of the store file, to tell whether a command wrote anything.
store_dump() {
    sqlite3 "$STORE/zorv.sqlite" .dump
}

# A validator's refusal: exit 2, nothing on stdout, the error dictionary (keys in sorted order)
# as the one line on stderr, and the store as it was.
refused() { # expected-errors-json, then the arguments
    local expected=$1 before
    shift
    before=$(store_dump)
    run "$@"
    [ "$rc" -eq 2 ] || fail "$*: exit $rc, expected a refusal"
    [ ! -s "$WORK/out" ] || fail "$*: wrote to stdout"
    expect_eq "$(cat "$WORK/err")" "$expected" "errors of: $*"
    [ "$(store_dump)" == "$before" ] || fail "$*: the store changed"
}

# Standard error holds one line of printable UTF-8, under 400 bytes: no control characters, no
# direction overrides, no cut characters.
one_short_line() { # what
    python3 - "$WORK/err" <<'PY' || fail "$1: standard error is not one short printable line"
import sys, unicodedata
data = open(sys.argv[1], "rb").read()
text = data.decode("utf-8")
assert len(data) < 400 and text.count("\n") == 1 and text.endswith("\n"), len(data)
hidden = {"\u061c", "\u200e", "\u200f", "\u2028", "\u2029", "\ufeff"} | {chr(c) for c in range(0x202a, 0x202f)} | \
    {chr(c) for c in range(0x2066, 0x206a)}
assert not any(unicodedata.category(ch) == "Cc" or ch in hidden for ch in text[:-1]), ascii(text)
PY
}
