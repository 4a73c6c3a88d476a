#!/usr/bin/env bash
# A window that another X client destroys ends the program with exit status
# 1 and one line on stderr, paused (when it draws nothing) or running, also
# when the window was unmapped first (as a minimised window is); so does a
# connection to the X server that another client kills (xkill).
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
program="$(cd "$build" && pwd)/brisel"
[ -x "$program" ] || { echo "no window program in this build"; exit 77; }

# ends_with_one_line WHAT MESSAGE: the program (APP_PID) ends within the
# time limit, which only guards against a program that never ends (a
# correct one ends at once), with status 1 and MESSAGE as its only line on
# stderr.
ends_with_one_line() {
    local what="$1" message="$2" status=0
    for _ in $(seq 1 600); do
        kill -0 "$APP_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$APP_PID" 2>/dev/null && fail "$what: the program still runs 60 s later"
    wait "$APP_PID" || status=$?
    APP_PID=""
    [ "$status" -eq 1 ] || fail "$what: exit status $status, expected 1 ($(head -c 300 "$WORK_DIR/stderr.txt"))"
    [ "$(cat "$WORK_DIR/stderr.txt")" = "brisel: $message" ] ||
        fail "$what: stderr is not the one line 'brisel: $message' but: $(head -c 600 "$WORK_DIR/stderr.txt")"
    echo "$what: exit status 1, '$message'"
}

destroyed="the window was destroyed by another X client"

start_window_program "$program" --paused
shoot_first_frame "$WIN" "$WORK_DIR/paused.png"
shoot_still_frame "$WIN" "$WORK_DIR/paused.png"
xdotool windowclose "$WIN"
ends_with_one_line "destroyed while paused" "$destroyed"

launch_in_display "$APP_OUT" env OMP_NUM_THREADS=1 "$program"
shoot_first_frame "$WIN" "$WORK_DIR/running.png"
xdotool windowclose "$WIN"
ends_with_one_line "destroyed while running" "$destroyed"

# Unmapped, the window gets no more events from the server when it is
# destroyed; the program looks for it while it stays unmapped.
launch_in_display "$APP_OUT" env OMP_NUM_THREADS=1 "$program" --paused
shoot_first_frame "$WIN" "$WORK_DIR/unmapped.png"
xdotool windowunmap "$WIN"
sleep 1
xdotool windowclose "$WIN"
ends_with_one_line "destroyed while unmapped and paused" "$destroyed"

launch_in_display "$APP_OUT" env OMP_NUM_THREADS=1 "$program" --paused
shoot_first_frame "$WIN" "$WORK_DIR/killed.png"
xkill -id "$WIN" >/dev/null
ends_with_one_line "connection killed while paused" "the connection to the X server was lost"
echo "window destroyed: ok"
