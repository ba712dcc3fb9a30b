# The settings command: values as JSON when they parse, else text; kept in DIR/settings.plist.
set -euo pipefail
source "$(dirname "$0")/lib.bash"

expect_eq "$(ok settings | tr -d ' \n')" "{}" "no settings yet"
run settings username
expect_eq "$rc" 1 "missing key"

# VALUE, and how it reads back.
while IFS='|' read -r key value expected; do
    ok settings "$key" "$value" >/dev/null
    expect_eq "$(ok settings "$key")" "$expected" "settings $key $value"
done <<'EOF'
URI|https://zorv.example/api|"https://zorv.example/api"
local_daily_work_hours|7.5|7.5
weekend|[1,7]|[1,7]
showTimeAsDecimals|true|true
nested|{"a": {"b": null}}|{"a":{"b":null}}
quoted|"42"|"42"
count|42|42
broken json|{"a":|"{\"a\":"
empty||""
EOF

[ -s "$STORE/settings.plist" ] || fail "no settings file"
# A new process reads them back from the file.
ok settings | python3 -c '
import json, sys
s = json.load(sys.stdin)
assert s["local_daily_work_hours"] == 7.5 and s["weekend"] == [1, 7] and s["count"] == 42, s
assert s["URI"] == "https://zorv.example/api" and len(s) == 9, s
' || fail "all settings"
ok settings count 43 >/dev/null
expect_eq "$(ok settings count)" 43 "overwritten value"

run settings a b c
expect_eq "$rc" 2 "too many arguments"

# Values read back as they were written, or are refused with exit 2 and nothing stored.
while IFS='|' read -r key value expected; do
    ok settings "$key" "$value" >/dev/null
    expect_eq "$(ok settings "$key")" "$expected" "settings $key $value"
done <<'EOF2'
tagged_null|{"zorv:null": true}|{"zorv:null":true}
tagged_decimal|{"zorv:decimal": "1.50"}|{"zorv:decimal":"1.50"}
tagged_escape|{"zorv:dictionary": ["zorv:null", true]}|{"zorv:dictionary":["zorv:null",true]}
lowest|-9223372036854775808|-9223372036854775808
EOF2
before=$(ok settings)
for value in 18446744073709551615 '"a\u0000b"' '{"a\u0000": 1}' "$(printf '[%.0s' $(seq 25000))$(printf ']%.0s' $(seq 25000))" "$(printf 'bad \xff')"; do
    run settings refused "$value"
    [ "$rc" -eq 2 ] || fail "settings refused ${value:0:40}: exit $rc"
    [ "$(wc -c <"$WORK/err")" -lt 400 ] || fail "settings refused ${value:0:40}: long message"
done
expect_eq "$(ok settings)" "$before" "settings after refused values"

# A damaged file is moved aside once, byte for byte; later commands work on fresh settings.
python3 - "$STORE/settings.plist" <<'EOF2'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
table = int.from_bytes(data[-8:], "big")
data[table] ^= 0xFF  # the root object's offset
open(path, "wb").write(data)
EOF2
cp "$STORE/settings.plist" "$WORK/damaged"
ok settings >/dev/null
grep -q "moved to" "$WORK/err" || fail "no word of the damaged file"
aside=$(ls "$STORE"/settings.plist.corrupt-*)
cmp -s "$aside" "$WORK/damaged" || fail "damaged file not kept as it was"
ok settings a 1 >/dev/null
expect_eq "$(ok settings a)" 1 "settings after the damaged file"
rm -f "$STORE"/settings.plist.corrupt-*

# XML nested too deep for a safe read is moved aside as well.
{ printf '<?xml version="1.0"?><plist><dict><key>a</key>'; printf '<array>%.0s' $(seq 100000); } >"$STORE/settings.plist"
ok settings >/dev/null
ls "$STORE"/settings.plist.corrupt-* >/dev/null || fail "deep XML not moved aside"

# Something that is not a regular file is refused at once, and left in place.
rm -f "$STORE/settings.plist"
mkfifo "$STORE/settings.plist"
set +e
timeout 20 "$CLI" --store "$STORE" settings >"$WORK/out" 2>"$WORK/err"
rc=$?
set -e
expect_eq "$rc" 1 "settings over a FIFO"
grep -q "not a regular file" "$WORK/err" || fail "FIFO message"
[ -p "$STORE/settings.plist" ] || fail "FIFO removed"
echo "ok"
