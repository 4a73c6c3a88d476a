#!/usr/bin/env bash
# The whole simulation in the real window: the liquid moves by itself, a
# mouse drag through it pushes it further, the switch keys change their
# overlay rows and 'r' resets.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
. "$here/../lib/view.sh"
. "$here/../lib/overlay.sh"

start_window_program "$build/brisel"
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/start.png"

liquid_share() {  # liquid_share image "x0 y0 x1 y1" -> percentage
    local geometry total
    geometry="$(domain_rect $2)"
    total="$(echo "$geometry" | awk -F'[x+]' '{print $1 * $2}')"
    echo $(( 100 * $(count_pixels "$1" "$geometry" "$LIQUID_FX") / total ))
}

# The dam breaks: the block's upper part empties and liquid reaches the
# right half of the floor.
sleep 3
shoot "$win" "$WORK_DIR/moved.png"
top_start="$(liquid_share "$WORK_DIR/start.png" "0.05 0.3 0.25 0.37")"
top_moved="$(liquid_share "$WORK_DIR/moved.png" "0.05 0.3 0.25 0.37")"
right_start="$(liquid_share "$WORK_DIR/start.png" "0.35 0.03 0.65 0.08")"
right_moved="$(liquid_share "$WORK_DIR/moved.png" "0.35 0.03 0.65 0.08")"
echo "block top: $top_start% -> $top_moved%; floor to the right: $right_start% -> $right_moved%"
[ "$top_moved" -le $(( top_start - 50 )) ] || fail "the block did not collapse"
[ "$right_moved" -ge $(( right_start + 30 )) ] || fail "the liquid did not spread to the right"

# A drag upwards through the settled liquid throws some of it into the air.
# The program runs as fast as it can, so the thrown liquid may be back down
# within a few hundredths of a second: pause the program right after the
# drag (the X server keeps its picture) and look then.
sleep 2
shoot "$win" "$WORK_DIR/settled.png"
xdotool mousemove --window "$win" 150 480 mousedown 1 2>/dev/null
for y in 470 455 440 420 400 380 360 340 320 300; do
    xdotool mousemove --window "$win" 150 "$y" 2>/dev/null
    sleep 0.02
done
kill -STOP "$APP_PID"
shoot "$win" "$WORK_DIR/dragged.png"
kill -CONT "$APP_PID"
xdotool mouseup 1 2>/dev/null
air_settled="$(liquid_share "$WORK_DIR/settled.png" "0.2 0.2 0.45 0.5")"
air_dragged="$(liquid_share "$WORK_DIR/dragged.png" "0.2 0.2 0.45 0.5")"
echo "liquid in the air above the drag: settled $air_settled%, after the drag $air_dragged%"
[ "$air_dragged" -ge $(( air_settled + 3 )) ] || fail "the drag did not push the liquid"

# Each switch key changes its own overlay row and no other.
keys=(c s j p)
for n in 0 1 2 3; do
    shoot "$win" "$WORK_DIR/before-$n.png"
    xdotool key --window "$win" "${keys[$n]}" 2>/dev/null
    sleep 0.4
    shoot "$win" "$WORK_DIR/after-$n.png"
    for row in 0 1 2 3; do
        diff_pixels="$(row_difference "$WORK_DIR/before-$n.png" "$WORK_DIR/after-$n.png" "$row")"
        if [ "$row" -eq "$n" ]; then
            [ "$diff_pixels" -ge 20 ] || fail "'${keys[$n]}' did not change row $row"
        else
            [ "$diff_pixels" -eq 0 ] || fail "'${keys[$n]}' changed row $row"
        fi
    done
done

# 'r' rebuilds the block at the lower left.
xdotool key --window "$win" r 2>/dev/null
top_reset=0
for _ in $(seq 1 30); do
    shoot "$win" "$WORK_DIR/reset.png"
    top_reset="$(liquid_share "$WORK_DIR/reset.png" "0.05 0.3 0.25 0.37")"
    [ "$top_reset" -lt $(( top_moved + 50 )) ] || break
    sleep 0.05
done
[ "$top_reset" -ge $(( top_moved + 50 )) ] || fail "'r' did not reset the scene ($top_reset%)"
echo "window simulation: ok"
