#!/usr/bin/env bash
# The whole simulation in the real window: the liquid moves by itself, a
# mouse drag through it pushes it further, the switch keys change their
# overlay rows and 'r' resets. The window runs as fast as it can; what is
# checked is read from pictures it saves with their step, and the drag is
# made while it is paused, so the machine's speed does not matter.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
. "$here/../lib/view.sh"
. "$here/../lib/overlay.sh"

start_window_program "$build/brisel"
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/first.png"

# The dam breaks: between an early picture (at most step 10, by single
# steps from a reset) and step 300 the block's upper part empties and
# liquid reaches the right half of the floor.
xdotool key --window "$win" space r n 2>/dev/null
read -r step start < <(save_picture "$win")
[ "$step" -eq 1 ] || fail "after space, r and n the program is at step $step, not 1"
xdotool key --window "$win" space 2>/dev/null
read -r step moved < <(save_until "$win" 'step >= 300')
[ "$step" -ge 300 ] || fail "the window did not reach step 300 (step $step)"
top_start="$(domain_share "$start" "0.05 0.3 0.25 0.37" "$LIQUID_FX")"
top_moved="$(domain_share "$moved" "0.05 0.3 0.25 0.37" "$LIQUID_FX")"
right_start="$(domain_share "$start" "0.35 0.03 0.65 0.08" "$LIQUID_FX")"
right_moved="$(domain_share "$moved" "0.35 0.03 0.65 0.08" "$LIQUID_FX")"
echo "block top: $top_start% -> $top_moved% at step $step; floor to the right: $right_start% -> $right_moved%"
[ "$top_moved" -le $(( top_start - 50 )) ] || fail "the block did not collapse"
[ "$right_moved" -ge $(( right_start + 30 )) ] || fail "the liquid did not spread to the right"

# Let it settle, pause, and drag upwards through the liquid on the floor;
# six steps later some of it is in the air above the drag.
read -r step file < <(save_until "$win" 'step >= 700')
xdotool key --window "$win" space 2>/dev/null
read -r settled_step settled < <(save_picture "$win")
xdotool mousemove --window "$win" 150 480 mousedown 1 2>/dev/null
for y in 470 455 440 420 400 380 360 340 320 300; do
    xdotool mousemove --window "$win" 150 "$y" 2>/dev/null
    sleep 0.02
done
xdotool mouseup 1 2>/dev/null
for _ in 1 2 3 4 5 6; do xdotool key --window "$win" n 2>/dev/null; done
read -r step dragged < <(wait_for_step "$win" $(( settled_step + 6 )))
[ "$step" -eq $(( settled_step + 6 )) ] || fail "six presses of n went from step $settled_step to $step"
air_settled="$(domain_share "$settled" "0.2 0.2 0.45 0.5" "$LIQUID_FX")"
air_dragged="$(domain_share "$dragged" "0.2 0.2 0.45 0.5" "$LIQUID_FX")"
echo "liquid in the air above the drag: step $settled_step $air_settled%, six steps after the drag $air_dragged%"
[ "$air_dragged" -ge $(( air_settled + 3 )) ] || fail "the drag did not push the liquid"

# Each switch key changes its own overlay row and no other.
keys=(c s j p)
for n in 0 1 2 3; do
    shoot "$win" "$WORK_DIR/before-$n.png"
    key_until_changed "$win" "${keys[$n]}" "$WORK_DIR/before-$n.png" "$WORK_DIR/after-$n.png"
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
xdotool key --window "$win" r n 2>/dev/null
read -r step reset < <(wait_for_step "$win" 1)
[ "$step" -eq 1 ] || fail "after r and n the program is at step $step, not 1"
top_reset="$(domain_share "$reset" "0.05 0.3 0.25 0.37" "$LIQUID_FX")"
[ "$top_reset" -ge $(( top_moved + 50 )) ] || fail "'r' did not reset the scene ($top_reset%)"
echo "window simulation: ok"
