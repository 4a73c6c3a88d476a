#!/usr/bin/env bash
# The scene as the window shows it: the liquid block's colours at the lower
# left, the wall colours around the border and over the quarter disc at the
# lower right, and 'r' bringing the block back.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
. "$here/../lib/view.sh"

start_window_program "$build/brisel"
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/start.png"

share() {  # share() image rect fx  -> percentage of matching pixels
    local geometry total hits
    geometry="$(domain_rect $2)"
    total="$(echo "$geometry" | awk -F'[x+]' '{print $1 * $2}')"
    hits="$(count_pixels "$1" "$geometry" "$3")"
    echo $(( 100 * hits / total ))
}

# The bottom of the block stays liquid whatever the dam break has done.
liquid="$(share "$WORK_DIR/start.png" "0.03 0.03 0.25 0.08" "$LIQUID_FX")"
[ "$liquid" -ge 30 ] || fail "lower left is not liquid-coloured ($liquid%)"

# Border ring and quarter disc in wall colours.
# The liquid region is drawn between cell centres, so the outer half of
# the ring (0 … 0.0125 from the box edge) shows nothing but wall.
for rect in "0.002 0.1 0.011 0.9" "0.989 0.1 0.998 0.6" "0.1 0.002 0.6 0.011" "0.1 0.989 0.9 0.998" \
            "0.85 0.03 0.97 0.15"; do
    wall="$(share "$WORK_DIR/start.png" "$rect" "$WALL_FX")"
    [ "$wall" -ge 90 ] || fail "wall colours missing in $rect ($wall%)"
done
# Nothing but black above the block, below the overlay text.
air="$(share "$WORK_DIR/start.png" "0.05 0.5 0.25 0.65" "r < 0.05 && g < 0.05 && b < 0.05")"
[ "$air" -ge 95 ] || fail "the air above the block is not black ($air%)"

# Let the dam break spread the block, then reset: the block's upper part is
# liquid again, as at the start.
top="0.05 0.3 0.25 0.37"
start_top="$(share "$WORK_DIR/start.png" "$top" "$LIQUID_FX")"
sleep 4
shoot "$win" "$WORK_DIR/spread.png"
spread_top="$(share "$WORK_DIR/spread.png" "$top" "$LIQUID_FX")"
xdotool key --window "$win" r 2>/dev/null
# The block collapses again within a fraction of a second; catch the first
# frames after the reset.
reset_top=0
for _ in $(seq 1 30); do
    shoot "$win" "$WORK_DIR/reset.png"
    reset_top="$(share "$WORK_DIR/reset.png" "$top" "$LIQUID_FX")"
    [ "$reset_top" -lt $(( start_top - 15 )) ] || break
    sleep 0.05
done
echo "upper block region liquid-coloured: start $start_top%, after 4 s $spread_top%, after r $reset_top%"
[ "$reset_top" -ge $(( spread_top + 15 )) ] || fail "'r' did not bring the block back"
[ "$reset_top" -ge $(( start_top - 15 )) ] || fail "picture after 'r' differs from the start"
reset_low="$(share "$WORK_DIR/reset.png" "0.03 0.03 0.25 0.08" "$LIQUID_FX")"
[ "$reset_low" -ge 30 ] || fail "lower left not liquid after 'r' ($reset_low%)"
echo "window scene: ok"
