#!/usr/bin/env bash
# The real window under a virtual X server: black background, the white
# overlay rows, 'c' toggling row 0 while 'C' does nothing, the build's quit
# key (Esc, or 'e' in the Windows variant, as the build records in
# tests/quit-key) ending the program at once with status 0, and in the
# Windows variant Esc doing nothing.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
quit_key="$(cat "$build/tests/quit-key")"
. "$here/../lib/xserver.sh"
. "$here/../lib/overlay.sh"

start_window_program "$build/brisel"
win="$WIN"
xdotool windowfocus --sync "$win" 2>/dev/null || true
shoot_first_frame "$win" "$WORK_DIR/start.png"
size="$(identify -format '%wx%h' "$WORK_DIR/start.png")"
[ "$size" = "500x500" ] || fail "window is $size, not 500x500"

# Black background: above the liquid block and below the text there is
# nothing to draw in the first frames (the splash of the dam break rises on
# the right, against the quarter disc).
black="$(count_pixels "$WORK_DIR/start.png" 80x30+30+260 "r<0.05 && g<0.05 && b<0.05")"
[ "$black" -ge 2300 ] || fail "background not black ($black of 2400 pixels)"

# Rows 0-4 and 6 carry text, 5 and 7-9 none.
for row in 0 1 2 3 4 6; do
    n="$(white_in_row "$WORK_DIR/start.png" "$row")"
    [ "$n" -ge 40 ] || fail "overlay row $row has only $n white pixels"
done
for row in 5 7 8; do
    n="$(white_in_row "$WORK_DIR/start.png" "$row")"
    [ "$n" -eq 0 ] || fail "overlay row $row should be empty, has $n white pixels"
done

# 'c' changes row 0 from Enabled to Disabled (a longer word); 'C' does not.
xdotool key --window "$win" c
sleep 0.5
shoot "$win" "$WORK_DIR/c.png"
changed="$(row_difference "$WORK_DIR/start.png" "$WORK_DIR/c.png" 0)"
[ "$changed" -ge 20 ] || fail "row 0 did not change on 'c' ($changed pixels differ)"
for row in 1 2 3; do
    [ "$(row_difference "$WORK_DIR/start.png" "$WORK_DIR/c.png" "$row")" -eq 0 ] || fail "'c' changed row $row"
done
xdotool key --window "$win" C
sleep 0.5
shoot "$win" "$WORK_DIR/shift-c.png"
unchanged="$(row_difference "$WORK_DIR/c.png" "$WORK_DIR/shift-c.png" 0)"
[ "$unchanged" -eq 0 ] || fail "'C' changed row 0 ($unchanged pixels differ)"

if [ "$quit_key" != Escape ]; then
    xdotool key --window "$win" Escape
    sleep 0.5
    kill -0 "$APP_PID" 2>/dev/null || fail "Esc ended the program, whose quit key is $quit_key"
fi

# The quit key ends the program at once, with status 0.
kill -0 "$APP_PID" || fail "program ended before $quit_key"
# The window vanishes while xdotool still sends the key release.
xdotool key --window "$win" "$quit_key" 2>/dev/null || true
for _ in $(seq 1 30); do
    kill -0 "$APP_PID" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$APP_PID" 2>/dev/null; then fail "program still running 3 s after $quit_key"; fi
status=0
wait "$APP_PID" || status=$?
APP_PID=""
[ "$status" -eq 0 ] || fail "exit status $status after $quit_key"
echo "window controls: ok ($changed pixels of row 0 changed on c, quit on $quit_key)"
