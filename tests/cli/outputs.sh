# -o and --png write through a device, a pipe or a link and never replace it; a link to nothing,
# a socket or an empty name is refused before anything is written.
set -euo pipefail
source "$(dirname "$0")/lib.bash"
export TZ=UTC

P=$(ok add Project name=Course)
ok add TimeEntry desc=Reading hours=1.5 dateUTC=2024-03-02 relatedProject="$P" >/dev/null
CHART=(chart --type time --group course --step day --from 2024-03-01 --to 2024-03-03)

is_png() { [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; }

# A pipe: the reader gets the bytes and the pipe stays a pipe (a reader left waiting gives up).
mkfifo "$WORK/pipe"
timeout 60 cat "$WORK/pipe" >"$WORK/from-pipe" &
reader=$!
ok report --format csv --columns 0,4 -o "$WORK/pipe" >/dev/null
wait "$reader"
[ -p "$WORK/pipe" ] || fail "report: the pipe was replaced"
expect_eq "$(cat "$WORK/from-pipe")" $'Date,Description\n"Mar 2, 2024",Reading' "report through a pipe"
timeout 60 cat "$WORK/pipe" >"$WORK/png-from-pipe" &
reader=$!
ok "${CHART[@]}" --png "$WORK/pipe" >/dev/null
wait "$reader"
[ -p "$WORK/pipe" ] || fail "chart: the pipe was replaced"
is_png "$WORK/png-from-pipe" || fail "chart through a pipe"

# A link to a file: the file gets the report, the link stays.
printf 'old' >"$WORK/real.csv"
ln -s real.csv "$WORK/link.csv"
ok report --format csv --columns 0,4 -o "$WORK/link.csv" >/dev/null
[ -L "$WORK/link.csv" ] || fail "the link was replaced"
expect_eq "$(head -1 "$WORK/real.csv")" "Date,Description" "report through a link"
ln -s real.png "$WORK/link.png"
: >"$WORK/real.png"
ok "${CHART[@]}" --png "$WORK/link.png" >/dev/null
[ -L "$WORK/link.png" ] && is_png "$WORK/real.png" || fail "chart through a link"

# A character device, here and through a link: written through, still a device.
ln -s /dev/null "$WORK/null-link"
devices=("$WORK/null-link")
mknod "$WORK/null" c 1 3 2>/dev/null && devices+=("$WORK/null")
for device in "${devices[@]}"; do
    ok report --format csv -o "$device" >/dev/null
    ok "${CHART[@]}" --png "$device" >/dev/null
    [ -c "$device" ] || fail "$device is no longer a device"
done
[ -L "$WORK/null-link" ] && [ -c /dev/null ] || fail "the link to /dev/null was replaced"
[ -z "$(find "$WORK" -name '*.part*')" ] || fail "a partial file was left"

# A file named as the partial one is not followed: the report lands in its own file.
printf 'keep' >"$WORK/victim"
ln -s victim "$WORK/r.csv.part"
ok report --format csv -o "$WORK/r.csv" >/dev/null
[ -f "$WORK/r.csv" ] && [ ! -L "$WORK/r.csv" ] || fail "the report is not a file of its own"
expect_eq "$(cat "$WORK/victim")" keep "file behind a partial name"

# Refused: exit 2, one line, nothing created or replaced.
ln -s nowhere "$WORK/dangling"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$WORK/socket"
while IFS='|' read -r what args; do
    eval "run $args"
    [ "$rc" -eq 2 ] || fail "$what: exit $rc, expected 2"
    one_short_line "$what"
    [ ! -s "$WORK/out" ] || fail "$what: wrote to stdout"
done <<EOF
report to a link to nothing|report --format csv -o $WORK/dangling
chart to a link to nothing|${CHART[*]} --png $WORK/dangling
report to a socket|report --format csv -o $WORK/socket
chart to a socket|${CHART[*]} --png $WORK/socket
report to an empty name|report --format csv -o ''
chart to an empty name|${CHART[*]} --png ''
EOF
[ -L "$WORK/dangling" ] && [ ! -e "$WORK/nowhere" ] && [ -S "$WORK/socket" ] || fail "a refused target changed"
echo "ok"
