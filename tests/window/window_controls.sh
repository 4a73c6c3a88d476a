#!/usr/bin/env bash
# The real window under a virtual X server: black background, the white
# overlay rows (today's and the window's own below them), 'c' toggling row
# 0 while 'C' does nothing, the build's quit key (Esc, or 'e' in the
# Windows variant, as the build records in tests/quit-key) ending the
# program at once with status 0, and in the Windows variant Esc doing
# nothing. The window starts paused, so every picture is the scene as set
# up and only the keys change it.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
quit_key="$(cat "$build/tests/quit-key")"
. "$here/../lib/xserver.sh"
. "$here/../lib/overlay.sh"

start_window_program "$build/brisel" --paused
win="$WIN"
xdotool windowfocus --sync "$win" 2>/dev/null || true
shoot_first_frame "$win" "$WORK_DIR/start.png"
size="$(identify -format '%wx%h' "$WORK_DIR/start.png")"
[ "$size" = "500x500" ] || fail "window is $size, not 500x500"

# Black background: in the empty rows 7 to 9, above the liquid block,
# there is nothing to draw.
black="$(count_pixels "$WORK_DIR/start.png" 80x30+30+175 "r<0.05 && g<0.05 && b<0.05")"
[ "$black" -ge 2300 ] || fail "background not black ($black of 2400 pixels)"

# Rows 0-4 and 6 carry text, 5 and 7-9 none. The window's rows 10-15
# (space, n, t, f, the quit key, the statistics) carry text below them,
# unless the build has the control panel, which shows them: then the
# overlay is the ten rows alone.
if has_panel "$build"; then
    own_rows=""
    empty_rows="5 7 8 9 10 11 12 13 14 15 16 17"
else
    own_rows="10 11 12 13 14 15"
    empty_rows="5 7 8 9"
fi
for row in 0 1 2 3 4 6 $own_rows; do
    n="$(white_in_row "$WORK_DIR/start.png" "$row")"
    [ "$n" -ge 40 ] || fail "overlay row $row has only $n white pixels"
done
for row in $empty_rows; do
    n="$(white_in_row "$WORK_DIR/start.png" "$row")"
    [ "$n" -eq 0 ] || fail "overlay row $row should be empty, has $n white pixels"
done

# 'c' changes row 0 from Enabled to Disabled (a longer word), and no other.
key_until_changed "$win" c "$WORK_DIR/start.png" "$WORK_DIR/c.png"
changed="$(row_difference "$WORK_DIR/start.png" "$WORK_DIR/c.png" 0)"
[ "$changed" -ge 20 ] || fail "row 0 did not change on 'c' ($changed pixels differ)"
for row in 1 2 3 10 11 12 13 14 15; do
    [ "$(row_difference "$WORK_DIR/start.png" "$WORK_DIR/c.png" "$row")" -eq 0 ] || fail "'c' changed row $row"
done
# 'C' then 's': once the picture shows row 1 changed by 's', 'C' has been
# handled too (keys are handled in order), and row 0 must be as it was.
xdotool key --window "$win" C 2>/dev/null
key_until_changed "$win" s "$WORK_DIR/c.png" "$WORK_DIR/shift-c.png"
[ "$(row_difference "$WORK_DIR/c.png" "$WORK_DIR/shift-c.png" 1)" -ge 20 ] || fail "'s' did not change row 1"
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
