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
echo "ok"
