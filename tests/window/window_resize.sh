#!/usr/bin/env bash
# A resized window: at 800 x 500 the tank stays square, centred between
# black margins; 'f' saves the whole window at its new size; and a mouse
# drag pushes the liquid under the cursor, not where the old stretched
# mapping would have put it.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
. "$here/../lib/view.sh"

start_window_program "$build/brisel" --paused
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/start.png"
# To the screen's corner first: the virtual screen is 800 pixels wide, and
# a screenshot shows only what is on the screen.
xdotool windowmove "$win" 0 0 windowsize "$win" 800 500 2>/dev/null
size=""
for _ in $(seq 1 300); do
    shoot "$win" "$WORK_DIR/wide.png"
    size="$(identify -format '%wx%h' "$WORK_DIR/wide.png")"
    [ "$size" != "800x500" ] || break
    sleep 0.1
done
[ "$size" = "800x500" ] || fail "the window is $size after resizing to 800x500"
# The picture square: 500 x 500 from x = 150, the margins 150 pixels each.
export PICTURE_SIDE=500 PICTURE_LEFT=150 PICTURE_TOP=0
# A step draws the picture anew at the new size.
xdotool key --window "$win" n 2>/dev/null
read -r _ wide1 < <(wait_for_step "$win" 1)
cp "$wide1" "$WORK_DIR/wide-1.png"

for margin in 150x500+0+0 150x500+650+0; do
    lit="$(count_pixels "$WORK_DIR/wide-1.png" "$margin" "r > 0.02 || g > 0.02 || b > 0.02")"
    [ "$lit" -eq 0 ] || fail "the margin $margin is not black ($lit pixels lit)"
done
# The wall ring sits on the square's edges, the quarter disc in its corner.
for rect in "0.002 0.1 0.011 0.9" "0.989 0.1 0.998 0.6" "0.1 0.002 0.6 0.011" "0.1 0.989 0.9 0.998" \
            "0.85 0.03 0.97 0.15"; do
    wall="$(domain_share "$WORK_DIR/wide-1.png" "$rect" "$WALL_FX")"
    [ "$wall" -ge 90 ] || fail "wall colours missing in $rect of the square ($wall%)"
done
liquid="$(domain_share "$WORK_DIR/wide-1.png" "0.03 0.03 0.25 0.2" "$LIQUID_FX")"
[ "$liquid" -ge 30 ] || fail "the block is not at the square's lower left ($liquid%)"

read -r step file < <(save_picture "$win")
[ "$(identify -format '%wx%h' "$file")" = "800x500" ] || fail "the saved picture is not 800x500"
[ "$(compare -metric AE "$file" "$WORK_DIR/wide-1.png" null: 2>&1 || true)" = "0" ] ||
    fail "the saved picture is not the window as shown"

# While paused, drag upwards through the block at x = 0.12, then step: the
# liquid is thrown up above the block there. The old mapping, the window
# stretched onto the unit square, would have pushed at x = 0.26 instead.
above="0.07 0.43 0.17 0.75"
beside="0.22 0.43 0.30 0.75"
above_before="$(domain_share "$WORK_DIR/wide-1.png" "$above" "$LIQUID_FX")"
beside_before="$(domain_share "$WORK_DIR/wide-1.png" "$beside" "$LIQUID_FX")"
read -r px py < <(domain_pixel 0.12 0.05)
xdotool mousemove --window "$win" "$px" "$py" mousedown 1 2>/dev/null
for y in 0.08 0.12 0.16 0.2 0.24 0.28 0.32 0.36; do
    read -r px py < <(domain_pixel 0.12 "$y")
    xdotool mousemove --window "$win" "$px" "$py" 2>/dev/null
    sleep 0.02
done
xdotool mouseup 1 2>/dev/null
for _ in 1 2 3 4 5 6 7 8; do xdotool key --window "$win" n 2>/dev/null; done
read -r step file < <(wait_for_step "$win" 9)
[ "$step" -eq 9 ] || fail "eight presses of n took the program to step $step, not 9"
above_after="$(domain_share "$file" "$above" "$LIQUID_FX")"
beside_after="$(domain_share "$file" "$beside" "$LIQUID_FX")"
echo "liquid above the drag: $above_before% -> $above_after%; beside it: $beside_before% -> $beside_after%"
[ "$above_after" -ge $(( above_before + 5 )) ] || fail "the drag did not throw the liquid under the cursor up"
[ "$beside_after" -le $(( beside_before + 1 )) ] || fail "the drag pushed liquid beside the cursor"
echo "window resize: ok"
