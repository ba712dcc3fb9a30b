# The running clock across invocations, and the planned reminders, from the command line.
set -euo pipefail
source "$(dirname "$0")/lib.bash"

P=$(ok add Project name=Maths)
ok clock status | json_check 'row == {"running": False}' "a fresh store's clock"
run clock start --desc Revising
expect_eq "$rc" 2 "start without a course"
run clock start --course "$P" --colour red
expect_eq "$rc" 2 "start with an unknown option"

ok clock start --course "$P" --desc Revising | json_check 'row["running"] and row["elapsedHours"] == 0' "started"
entry=$(ok settings runningTimerTimeEntryKey | tr -d '"')
ok clock status | json_check "row['running'] and row['entry'] == '$entry'" "still running in the next invocation"
run clock start --course "$P"
expect_eq "$rc" 2 "a second start while running"

# Started 1 h 20 min 50 s ago on an entry that already holds half an hour: whole minutes count.
ok set "$entry" hours=0.5 >/dev/null
ok settings runningTimerStartDate "$(date -u -d '-4850 seconds' '+%Y-%m-%d %H:%M:%S')" >/dev/null
ok clock status | json_check 'abs(row["elapsedHours"] - 80 / 60) < 1e-9 and abs(row["hours"] - (0.5 + 80 / 60)) < 1e-6 and row["hoursText"] == "1:50"' "elapsed whole minutes"
ok clock stop | json_check "not row['running'] and row['entry'] == '$entry'" "stopped"
ok list TimeEntry | json_check 'len(rows) == 1 and abs(row["hours"] - (0.5 + 80 / 60)) < 1e-6 and row["desc"] == "Revising"' "the hours after the stop"
run clock stop
expect_eq "$rc" 2 "a stop without a running clock"

# A clock whose entry is gone is stopped quietly.
ok clock start --course "$P" >/dev/null
ok settings runningTimerTimeEntryKey "x-coredata://00000000-0000-0000-0000-000000000000/TimeEntry/p999" >/dev/null
ok clock status | json_check 'row["running"] is False' "a clock naming no entry"

ok notifications | json_check 'rows == []' "no reminders chosen"
ok notifications --timesheet 17:30 | json_check '[r["fire"][:10] for r in rows] == sorted(r["fire"][:10] for r in rows) and len(rows) == 5 and all(r["repeat"] == "weekly" and r["fire"][11:16] == "17:30" and r["text"] == "Time to fill in your timesheet!" for r in rows)' "the timesheet reminder on the five working days"
ok notifications | json_check 'len(rows) == 5' "the choice is kept"
ok notifications --timesheet none | json_check 'rows == []' "reminder switched off"
run notifications --timesheet 25:00
expect_eq "$rc" 2 "a time of day out of range"
echo ok
