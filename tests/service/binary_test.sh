#!/usr/bin/env bash
# Drives the real zorv-service: accounts from the command line, serving on a free
# port of 127.0.0.1, a sign-in and an API call, then a clean stop on SIGTERM.
set -euo pipefail
bin="$1"
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export ZORV_SERVICE_HOME="$work/data"
fail() { echo "FAIL: $*"; [ -f "$work/log" ] && cat "$work/log"; exit 1; }

printf 'pass phrase one\n' | "$bin" user add erin@example.org >/dev/null
printf 'pass phrase two\n' | "$bin" user add frank@example.org >/dev/null
printf 'short\n' | "$bin" user add gina@example.org 2>/dev/null && fail "short password accepted"
[ "$("$bin" user list)" = $'erin@example.org\nfrank@example.org' ] || fail "user list"
"$bin" user remove frank@example.org >/dev/null
[ "$("$bin" user list)" = "erin@example.org" ] || fail "user remove"
printf 'pass phrase three\n' | "$bin" user passwd erin@example.org >/dev/null
"$bin" settings erin@example.org mileage_unit mi
"$bin" settings erin@example.org nonsense 1 2>/dev/null && fail "unknown setting accepted"
"$bin" notice set --all info "Hello students"
"$bin" notice resync erin@example.org
[ "$(stat -c %a "$ZORV_SERVICE_HOME")" = 700 ] || fail "data folder is $(stat -c %a "$ZORV_SERVICE_HOME")"
[ "$(stat -c %a "$ZORV_SERVICE_HOME/zorv-service.sqlite")" = 600 ] || fail "database is readable by others"

"$bin" serve --listen 127.0.0.1:0 2>"$work/log" &
pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/log")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || fail "no port"
base="http://127.0.0.1:$port"

code=$(curl -s -o /dev/null -w '%{http_code}' -d 'email=erin@example.org' --data-urlencode 'password=pass phrase three' "$base/mobile/login")
[ "$code" = 403 ] || fail "sign-in without the form's token gave $code"
curl -s -c "$work/jar" -o "$work/form" "$base/mobile?lang=en&appid=zorviphonestudent"
token=$(sed -n 's/.*name="csrf_token" value="\([0-9a-f]*\)".*/\1/p' "$work/form")
[ -n "$token" ] || fail "no form token"
curl -s -b "$work/jar" -c "$work/jar" -o "$work/page" -d "csrf_token=$token" -d 'email=erin@example.org' \
  --data-urlencode 'password=pass phrase three' "$base/mobile/login"
grep -q 'id="logged_in_person_email">erin@example.org<' "$work/page" || fail "sign-in page"
settings=$(curl -s -b "$work/jar" -d 'current_device_timezone=UTC&lang=en' "$base/settings/get")
echo "$settings" | grep -q '"mileage_unit":"mi"' || fail "settings: $settings"
echo "$settings" | grep -q '"notification":"Hello students"' || fail "notice: $settings"
echo "$settings" | grep -q '"resync":true' || fail "resync: $settings"
code=$(curl -s -o /dev/null -w '%{http_code}' -d 'lang=en' "$base/projects/list")
[ "$code" = 401 ] || fail "no session gave $code"

kill -TERM "$pid"
wait "$pid" || fail "exit status $?"
pid=
grep -q 'POST /settings/get 200' "$work/log" || fail "request not logged"
grep -q 'stopped' "$work/log" || fail "no clean stop"
! grep -q 'pass phrase' "$work/log" || fail "password in the log"
echo ok
