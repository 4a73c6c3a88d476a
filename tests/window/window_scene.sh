#!/usr/bin/env bash
# The scene as the window shows it: the liquid block's colours at the lower
# left, the wall colours around the border and over the quarter disc at the
# lower right, and 'r' bringing the block back. The window starts paused
# and is stepped by key, and the pictures it saves carry their step, so no
# check depends on how many steps fit between two screenshots.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
. "$here/../lib/view.sh"

start_window_program "$build/brisel" --paused
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/start.png"
# The first step's picture (the same as the paused start's: it draws
# before it moves anything).
xdotool key --window "$win" n 2>/dev/null
read -r _ step1 < <(wait_for_step "$win" 1)
cp "$step1" "$WORK_DIR/step1.png"

# The bottom of the block is liquid.
liquid="$(domain_share "$WORK_DIR/step1.png" "0.03 0.03 0.25 0.08" "$LIQUID_FX")"
[ "$liquid" -ge 30 ] || fail "lower left is not liquid-coloured ($liquid%)"

# Border ring and quarter disc in wall colours.
# The liquid region is drawn between cell centres, so the outer half of
# the ring (0 … 0.0125 from the box edge) shows nothing but wall.
for rect in "0.002 0.1 0.011 0.9" "0.989 0.1 0.998 0.6" "0.1 0.002 0.6 0.011" "0.1 0.989 0.9 0.998" \
            "0.85 0.03 0.97 0.15"; do
    wall="$(domain_share "$WORK_DIR/step1.png" "$rect" "$WALL_FX")"
    [ "$wall" -ge 90 ] || fail "wall colours missing in $rect ($wall%)"
done
# Nothing but black above the block, apart from the overlay's white text.
air="$(domain_share "$WORK_DIR/step1.png" "0.05 0.5 0.25 0.65" \
       "(r < 0.05 && g < 0.05 && b < 0.05) || (r > 0.9 && g > 0.9 && b > 0.9)")"
[ "$air" -ge 95 ] || fail "the air above the block is not black ($air%)"

# Let the dam break spread the block (to step 400 or beyond), then pause,
# reset and step once: the block's upper part is liquid again, as at the
# start.
top="0.05 0.3 0.25 0.37"
start_top="$(domain_share "$WORK_DIR/step1.png" "$top" "$LIQUID_FX")"
xdotool key --window "$win" space 2>/dev/null
step=0
for _ in $(seq 1 300); do
    read -r step file < <(save_picture "$win")
    [ "$step" -lt 400 ] || break
    sleep 0.1
done
[ "$step" -ge 400 ] || fail "the running window did not reach step 400 (step $step)"
spread_top="$(domain_share "$file" "$top" "$LIQUID_FX")"
xdotool key --window "$win" space r n 2>/dev/null
read -r step file < <(wait_for_step "$win" 1)
[ "$step" -eq 1 ] || fail "after r and n the program is at step $step, not 1"
reset_top="$(domain_share "$file" "$top" "$LIQUID_FX")"
echo "upper block region liquid-coloured: step 1 $start_top%, spread $spread_top%, after r $reset_top%"
[ "$reset_top" -ge $(( spread_top + 15 )) ] || fail "'r' did not bring the block back"
[ "$reset_top" -ge $(( start_top - 5 )) ] || fail "picture after 'r' differs from the start"
reset_low="$(domain_share "$file" "0.03 0.03 0.25 0.08" "$LIQUID_FX")"
[ "$reset_low" -ge 30 ] || fail "lower left not liquid after 'r' ($reset_low%)"
echo "window scene: ok"
